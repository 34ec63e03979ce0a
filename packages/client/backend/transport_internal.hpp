#pragma once

// Helpers the parts of the Transport share (transport*.cpp).

#include <algorithm>
#include <boost/beast/core/error.hpp>
#include <cctype>
#include <string>

#include "packages/client/backend/addresses.hpp"
#include "packages/client/backend/transport.hpp"
#include "packages/client/errors/errors.hpp"
#include "packages/client/http/ascii.hpp"

namespace vantorel::backend::transport_internal {

// System messages start upper case ("Connection refused"); error texts here are lower case.
inline std::string Describe(const beast::error_code& ec) {
  if (ec == beast::error::timeout) return "i/o timeout";
  std::string text = ec.message();
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = vantorel::http::AsciiLower(text[0]);
  }
  return text;
}

inline std::string DefaultPort(const std::string& scheme) {
  return scheme == "https" ? "443" : "80";
}

inline bool ValidPort(const std::string& port) {
  if (port.empty() || port.size() > 5) return false;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  return std::stoi(port) <= 65535;
}

// A target after defaults are applied: lower-case scheme, host without brackets, numeric port.
struct Endpoint {
  std::string scheme;
  std::string host;
  std::string port;
};

inline errors::Result<Endpoint> Normalize(const Target& target) {
  Endpoint out{ToLower(target.scheme), StripBrackets(target.host), target.port};
  if (out.scheme != "http" && out.scheme != "https") {
    return errors::Error("unsupported protocol scheme \"" + target.scheme + "\"");
  }
  if (out.host.empty()) return errors::Error("no host in request URL");
  if (out.port.empty()) out.port = DefaultPort(out.scheme);
  if (!ValidPort(out.port)) return errors::Error("invalid port \"" + target.port + "\"");
  return out;
}

}  // namespace vantorel::backend::transport_internal
