#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "packages/client/server/connection.hpp"
#include "packages/client/server/tls_stream.hpp"

namespace vantorel::server {

// Streams one HTTP/2 connection accepts at a time (SETTINGS_MAX_CONCURRENT_STREAMS).
inline constexpr std::uint32_t kHttp2MaxConcurrentStreams = 250;

// True when the TLS handshake of `stream` chose "h2" by ALPN.
bool NegotiatedHttp2(TlsStream& stream);

// Serves HTTP/2 on a TLS stream whose handshake is done, in the stream's
// event loop: one coroutine reads and writes the connection, and every
// request stream is served concurrently by the loop's handler through an
// Exchange of its own. The connection keeps `state` up to date for the
// shutdown (new, idle or busy) and turns its `close` into a GOAWAY, after
// which the streams in progress finish and the connection ends. It also
// ends itself (GOAWAY, then the end) when no complete request head arrived
// within the loop's first-request limit of the connection's opening, or when
// it had no open stream for the idle limit; nothing is timed while a stream
// is open.
//
// The stream, the loop state and `state` belong to the caller and must
// outlive Run; Run returns once the connection is over and every stream's
// handler has returned. The caller then closes the TLS stream.
class Http2Connection {
 public:
  using Stream = TlsStream;

  Http2Connection(Stream& stream, std::shared_ptr<LoopState> loop, ConnectionState& state,
                  std::string remoteAddress, std::string remoteIp);
  Http2Connection(const Http2Connection&) = delete;
  Http2Connection& operator=(const Http2Connection&) = delete;
  ~Http2Connection();

  asio::awaitable<void> Run();

  // Tells the client the connection is going away (GOAWAY with the last
  // stream begun); streams in progress finish, then Run returns. Called in
  // the connection's loop, while Run is active.
  void GoAway();

  // How many header fields of request blocks the connection has looked at:
  // the work a client's headers cost, for tests and diagnostics. Called in
  // the connection's loop.
  std::uint64_t HeaderFieldsSeen() const;

  // The connection's state; defined and used only by its implementation.
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantorel::server
