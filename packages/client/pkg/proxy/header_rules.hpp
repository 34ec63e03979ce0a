#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "packages/client/server/exchange.hpp"

namespace vantorel::proxy {

// Header rules of the forwarding, shared by its request and answer sides, and
// the answer to a request the client got wrong.

// Tells the hop-by-hop fields of one header: those named in its "Connection"
// headers, and the fixed set of vantorel::http::IsHopByHop (beside it, the
// narrower set an HTTP/2 message must not carry). The named ones are gathered once, sorted,
// so that telling a field costs a binary search however many the header
// names. Refers to `fields`, which must outlive it.
class HopByHop {
 public:
  explicit HopByHop(const boost::beast::http::fields& fields);
  bool operator()(const boost::beast::http::fields::value_type& field) const {
    return (*this)(field.name(), field.name_string());
  }
  // A field by its name; `field` is the name's known value, or unknown.
  bool operator()(boost::beast::http::field field, std::string_view name) const;
  // The name comparisons made so far, sorting included: the work done, for
  // tests that bound it.
  std::size_t Comparisons() const { return comparisons_; }

 private:
  int compare(std::string_view a, std::string_view b) const;

  std::vector<std::string_view> named_;  // sorted without regard to ASCII case
  mutable std::size_t comparisons_ = 0;
};

// Calls fn with every non-empty comma-separated token of a field's value,
// without the blanks around it.
template <typename Fn>
void ForEachToken(std::string_view value, Fn fn) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view token = value.substr(0, comma);
    while (!token.empty() && blank(token.front())) token.remove_prefix(1);
    while (!token.empty() && blank(token.back())) token.remove_suffix(1);
    if (!token.empty()) fn(token);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}
// Appends to `to` the fields of `from` that are not hop-by-hop, in their order.
void CopyEndToEnd(const boost::beast::http::fields& from, boost::beast::http::fields& to);
// True when some comma-separated token of the `name` headers equals `token`
// without regard to ASCII case.
bool HasToken(const boost::beast::http::fields& fields, std::string_view name,
              std::string_view token);
// The "Upgrade" value when "Connection" holds the token "Upgrade", else "".
std::string UpgradeType(const boost::beast::http::fields& fields);
bool IsPrintableAscii(std::string_view text);
// True when `value` holds only what a list of protocols may: token
// characters, "/" between a name and its version, and commas and blanks
// between list members.
bool IsProtocolList(std::string_view value);
// Percent-decodes `text`; false when an escape is malformed.
bool Unescape(std::string_view text, std::string& out);

// Answers 400 for a request the client framed or worded wrongly, with the
// body "400 Bad Request: " and `detail`, in plain text.
boost::asio::awaitable<void> AnswerBadRequest(server::Exchange& exchange, std::string detail);

}  // namespace vantorel::proxy
