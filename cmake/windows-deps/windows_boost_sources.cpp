// Compiles Boost.JSON and Boost.URL into the program that includes this file,
// for builds (such as the Windows cross build) that have Boost's headers but
// no compiled Boost libraries. Add it to exactly one target per program.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
