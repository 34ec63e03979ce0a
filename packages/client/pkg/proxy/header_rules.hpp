#pragma once

#include <boost/beast/http/fields.hpp>
#include <string>
#include <string_view>

namespace vantorel::proxy {

// Header rules of the forwarding, shared by its request and answer sides.

// Tells the hop-by-hop fields of one header: those named in its "Connection"
// headers, and the fixed set ("Connection", "Proxy-Connection", "Keep-Alive",
// "Proxy-Authenticate", "Proxy-Authorization", "Te", "Trailer",
// "Transfer-Encoding", "Upgrade"). Refers to `fields`, which must outlive it.
class HopByHop {
 public:
  explicit HopByHop(const boost::beast::http::fields& fields);
  bool operator()(const boost::beast::http::fields::value_type& field) const;

 private:
  const boost::beast::http::fields& fields_;
  bool named_;
};
// Appends to `to` the fields of `from` that are not hop-by-hop, in their order.
void CopyEndToEnd(const boost::beast::http::fields& from, boost::beast::http::fields& to);
// True when some comma-separated token of the `name` headers equals `token`
// without regard to ASCII case.
bool HasToken(const boost::beast::http::fields& fields, std::string_view name,
              std::string_view token);
// The "Upgrade" value when "Connection" holds the token "Upgrade", else "".
std::string UpgradeType(const boost::beast::http::fields& fields);
bool IsPrintableAscii(std::string_view text);
// Percent-decodes `text`; false when an escape is malformed.
bool Unescape(std::string_view text, std::string& out);

}  // namespace vantorel::proxy
