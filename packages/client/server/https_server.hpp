#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "packages/client/errors/errors.hpp"
#include "packages/client/server/event_loops.hpp"
#include "packages/client/server/exchange.hpp"

namespace vantorel::server {

struct LoopState;

// A new connection must finish its TLS handshake and its first request head
// within this time, or it is closed.
inline constexpr std::chrono::seconds kFirstRequestTimeout{60};
// A connection with no request in progress (HTTP/1.1 between requests, HTTP/2
// with no open stream) is closed after this time. Nothing is timed while a
// request or an answer is in progress.
inline constexpr std::chrono::seconds kIdleTimeout{180};

// The time limits of the server's connections; tests shorten them.
struct ConnectionLimits {
  std::chrono::steady_clock::duration firstRequest = kFirstRequestTimeout;
  std::chrono::steady_clock::duration idle = kIdleTimeout;
};

// An HTTPS server over the process's event loops: the listener accepts TLS
// connections and hands them round-robin to the loops, where each connection
// is served by one coroutine and never leaves its loop. The settings (TLS
// context, one handler per loop) are fixed at construction and shared by the
// connections as an immutable snapshot.
//
// Listen and Shutdown are called from the run's own task (not from a loop).
// Connections hold what they need, so they may outlive the server object.
class HttpsServer {
 public:
  HttpsServer(std::shared_ptr<boost::asio::ssl::context> tls, HandlerFactory handlers,
              EventLoops& loops = EventLoops::Instance(), ConnectionLimits limits = {});
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;
  ~HttpsServer();

  // Listens on every interface at `port` and starts accepting. Fails for a
  // port above 65535 or one that cannot be bound.
  errors::Error Listen(std::uint64_t port);
  // The bound port, 0 before a successful Listen.
  std::uint16_t Port() const { return port_; }

  // Closes the listener at once and the connections that are idle (or have
  // begun no request for 5 seconds). Busy connections are not cut: each is
  // closed after its answer in progress; while any exists the result is the
  // cancellation error.
  errors::Error Shutdown();

 private:
  EventLoops& loops_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  HandlerFactory handlers_;
  ConnectionLimits limits_;
  std::vector<std::shared_ptr<LoopState>> loopStates_;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  bool shutDown_ = false;
};

}  // namespace vantorel::server
