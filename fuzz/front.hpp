#pragma once

#include <cstddef>
#include <cstdint>

namespace vantorel::fuzz {

enum class FrontProtocol { kHttp1, kHttp2 };

// Sends `data` as a client's bytes to the proxy's front over TLS (ALPN
// "http/1.1", or "h2" with the connection preface sent first) on a loopback
// connection served by the server's own connection code, with the run's real
// handler (Host check, forwarding) and a stub HTTP/1.1 backend, then ends the
// client's side once the front has nothing left to do. Checks that the
// connection ends, that every request the backend received parses and is one
// the handler forwarded (same method, the target the proxy makes of the
// client's, and the same body where both sides saw all of it), and that no
// backend connection carries a second request.
void RunFront(FrontProtocol protocol, const std::uint8_t* data, std::size_t size);

}  // namespace vantorel::fuzz
