#pragma once

#include <string_view>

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

// `name` in any case.
bool IsHopByHop(std::string_view name);
// `lowerName` in lower case, as HTTP/2 names go out.
bool IsHttp2ConnectionSpecific(std::string_view lowerName);
bool IsLeftOutOfHttp2Request(std::string_view lowerName);

}  // namespace vantorel::http
