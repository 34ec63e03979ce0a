#pragma once

#include <string_view>

#include "packages/client/http/ascii.hpp"

namespace vantorel::http {

// The header fields that belong to one connection rather than to the message. Two sets, which
// differ on purpose:
//
// - A proxy's hop-by-hop fields (IsHopByHop) are the ones it never passes on, in either
//   direction and whatever protocol each side speaks: "Connection", "Proxy-Connection",
//   "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Te", "Trailer",
//   "Transfer-Encoding", "Upgrade", plus whatever a message's "Connection" fields name. The proxy
//   writes the framing and the trailer announcement anew, and proxy credentials are for the hop
//   that asked for them.
// - The connection-specific fields an HTTP/2 message must not carry (IsHttp2ConnectionSpecific):
//   "Connection", "Proxy-Connection", "Keep-Alive", "Transfer-Encoding", "Upgrade". The set is
//   narrower: "Te" may go on as "trailers", "Trailer" announces trailers end to end and the
//   "Proxy-" credentials are ordinary fields there. A peer treats a message that carries one of
//   them as malformed, so the HTTP/2 sides leave them out of whatever head they are given.
//   An HTTP/2 request also leaves out "Host" (IsLeftOutOfHttp2Request): ":authority" carries it.

// Inline, and told by length first: they run for every field of every head.

// `name` in any case.
inline bool IsHopByHop(std::string_view name) {
  switch (name.size()) {
    case 2:
      return EqualsIgnoreCase(name, "te");
    case 7:
      return EqualsIgnoreCase(name, "upgrade") || EqualsIgnoreCase(name, "trailer");
    case 10:
      return EqualsIgnoreCase(name, "connection") || EqualsIgnoreCase(name, "keep-alive");
    case 16:
      return EqualsIgnoreCase(name, "proxy-connection");
    case 17:
      return EqualsIgnoreCase(name, "transfer-encoding");
    case 18:
      return EqualsIgnoreCase(name, "proxy-authenticate");
    case 19:
      return EqualsIgnoreCase(name, "proxy-authorization");
    default:
      return false;
  }
}

// `lowerName` in lower case, as HTTP/2 names go out.
inline bool IsHttp2ConnectionSpecific(std::string_view lowerName) {
  switch (lowerName.size()) {
    case 7:
      return lowerName == "upgrade";
    case 10:
      return lowerName == "connection" || lowerName == "keep-alive";
    case 16:
      return lowerName == "proxy-connection";
    case 17:
      return lowerName == "transfer-encoding";
    default:
      return false;
  }
}

inline bool IsLeftOutOfHttp2Request(std::string_view lowerName) {
  return lowerName == "host" || IsHttp2ConnectionSpecific(lowerName);
}

}  // namespace vantorel::http
