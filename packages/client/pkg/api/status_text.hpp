#pragma once

#include <string>
#include <string_view>

namespace vantorel::api {

// The status text of a status line such as "HTTP/1.1 404 Not Found" or
// "HTTP/2 404": what follows the version over HTTP/1.x, else the code and its
// standard reason phrase, which HTTP/2 replies do not carry.
std::string StatusTextOf(std::string_view statusLine);

}  // namespace vantorel::api
