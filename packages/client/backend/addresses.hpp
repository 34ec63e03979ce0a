#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "packages/client/http/ascii.hpp"

namespace vantorel::backend {

// Host and address helpers of the transport, kept apart so that the proxy rules can be tested on
// their own. Pure functions, callable from any task.

// ASCII lower case, as host names and schemes compare.
using vantorel::http::ToLower;
// "[::1]" -> "::1"; anything else unchanged.
std::string StripBrackets(std::string_view host);
// host:port, with an IPv6 literal in brackets.
std::string JoinHostPort(const std::string& host, const std::string& port);
std::optional<boost::asio::ip::address> ParseIp(const std::string& host);
// "localhost" (any case) or a loopback IP literal: never sent through a proxy.
bool IsLoopback(const std::string& host);
// Whether the comma-separated NO_PROXY `rules` exempt host:port (host without brackets) from the
// proxy. A rule is "*" (everything), an IP address, a network in CIDR form, or a domain name with
// an optional ":port": "example.com" matches the name and its subdomains, ".example.com" and
// "*.example.com" its subdomains only. Case is ignored.
bool NoProxyMatches(std::string_view rules, const std::string& host, const std::string& port);

}  // namespace vantorel::backend
