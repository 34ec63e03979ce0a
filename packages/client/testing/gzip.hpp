#pragma once

#include <string>
#include <string_view>

namespace vantorel::testing {

// `data` as one gzip member, for tests of the readers of compressed bodies.
std::string Gzip(std::string_view data);

}  // namespace vantorel::testing
