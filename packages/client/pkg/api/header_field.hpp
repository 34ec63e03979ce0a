#pragma once

#include <string_view>

namespace vantorel::api {

// True when `value` can stand in an HTTP header field value: no control
// bytes (CR, LF and NUL among them) other than horizontal tab, and no DEL.
inline bool ValidHeaderValue(std::string_view value) {
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return false;
  }
  return true;
}

// True when `name` can stand as an HTTP header field name: not empty, and
// none of the bytes that would end or split it.
inline bool ValidHeaderName(std::string_view name) {
  using namespace std::string_view_literals;
  return !name.empty() && name.find_first_of("\r\n\0: \t"sv) == std::string_view::npos;
}

}  // namespace vantorel::api
