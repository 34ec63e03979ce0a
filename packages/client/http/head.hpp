#pragma once

#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>

namespace vantorel::http {

// HTTP/1.1 head text. An answer head (the server) and a request head (the backend exchange) share
// the field lines and the end of the head; their start lines differ, and each side adds framing
// fields of its own, so each writes its start line and calls these for the rest. A trailer
// section (the last chunk of a chunked body) is written the same way on both sides.

// The bytes of one field line: name ": " value CRLF.
constexpr std::size_t FieldLineSize(std::string_view name, std::string_view value) {
  return name.size() + value.size() + 4;
}

inline void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

// `fields` is a field set whose members give name_string() and value(), in the order they go out.
template <class Fields>
std::size_t FieldLinesSize(const Fields& fields) {
  std::size_t size = 0;
  for (const auto& field : fields) size += FieldLineSize(field.name_string(), field.value());
  return size;
}

template <class Fields>
void AppendFields(std::string& out, const Fields& fields) {
  for (const auto& field : fields) AppendField(out, field.name_string(), field.value());
}

// "HTTP/1.1 200 OK" CRLF; an empty `reason` leaves the text after the space empty.
inline void AppendStatusLine(std::string& out, unsigned status, std::string_view reason) {
  char digits[10];
  auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), status);
  out += "HTTP/1.1 ";
  out.append(digits, static_cast<std::size_t>(end - digits));
  out += ' ';
  out += reason;
  out += "\r\n";
}

// The end of a chunked body: the last chunk, the trailer fields (none when `trailers` is null),
// the empty line.
template <class Fields>
std::string LastChunk(const Fields* trailers) {
  std::string out = "0\r\n";
  if (trailers != nullptr) AppendFields(out, *trailers);
  out += "\r\n";
  return out;
}

}  // namespace vantorel::http
