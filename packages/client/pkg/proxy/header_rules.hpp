#pragma once

#include <boost/beast/http/fields.hpp>
#include <string>
#include <string_view>

namespace vantorel::proxy {

// Header rules of the forwarding, shared by its request and answer sides.

// Removes the headers named in "Connection", then the fixed hop-by-hop set.
void RemoveHopByHop(boost::beast::http::fields& fields);
// Appends to `to` the fields of `from` that RemoveHopByHop would keep, in their order.
void CopyEndToEnd(const boost::beast::http::fields& from, boost::beast::http::fields& to);
// True when some comma-separated token of the `name` headers equals `token`
// without regard to ASCII case.
bool HasToken(const boost::beast::http::fields& fields, std::string_view name,
              std::string_view token);
// The "Upgrade" value when "Connection" holds the token "Upgrade", else "".
std::string UpgradeType(const boost::beast::http::fields& fields);
bool IsPrintableAscii(std::string_view text);
// Folds earlier "X-Forwarded-For" values into one, ", "-joined, `ip` last.
void AppendForwardedFor(boost::beast::http::fields& fields, std::string_view ip);
// Percent-decodes `text`; false when an escape is malformed.
bool Unescape(std::string_view text, std::string& out);

}  // namespace vantorel::proxy
