#pragma once

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <limits>

namespace vantorel::backend {

// Beast's field container keeps each name and value with 16-bit offsets and throws
// std::length_error for a longer one (two bytes go to the separator).
inline constexpr std::size_t kMaxFieldPart = std::numeric_limits<std::uint16_t>::max() - 2;

// Beast's HTTP/1 parser, except that a header or trailer field too large for the field container
// ends the parse with http::error::header_limit instead of an exception thrown out of the read
// (through the event loop). Used like http::parser.
template <bool isRequest, class Body>
class FieldCheckingParser : public boost::beast::http::parser<isRequest, Body> {
 public:
  FieldCheckingParser() = default;

 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameString,
                     boost::beast::string_view value, boost::beast::error_code& ec) override {
    if (nameString.size() > kMaxFieldPart || value.size() > kMaxFieldPart) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    this->get().insert(name, nameString, value);
  }
};

// A parser for a backend's answer.
template <class Body>
using AnswerParser = FieldCheckingParser<false, Body>;

}  // namespace vantorel::backend
