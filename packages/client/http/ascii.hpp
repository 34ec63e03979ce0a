#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantorel::http {

// Case helpers for protocol text (field names, tokens, schemes, host names): ASCII only, with no
// locale, so that a process locale never changes how a header is told. Bytes outside 'A'-'Z'
// stay as they are.

constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

constexpr bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// Orders `a` and `b` by their lower-case forms: negative, zero or positive as `a` sorts before,
// with or after `b`.
constexpr int CompareIgnoreCase(std::string_view a, std::string_view b) {
  std::size_t common = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < common; ++i) {
    char x = AsciiLower(a[i]);
    char y = AsciiLower(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

// A character that a token (a method, a field name) may hold: RFC 9110's tchar.
constexpr bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

inline void LowerInPlace(std::string& text) {
  for (char& c : text) c = AsciiLower(c);
}

inline std::string ToLower(std::string_view text) {
  std::string out(text);
  LowerInPlace(out);
  return out;
}

}  // namespace vantorel::http
