#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/client/errors/errors.hpp"
#include "packages/client/server/event_loops.hpp"
#include "packages/client/server/exchange.hpp"

namespace vantorel::server {

struct LoopState;
struct Listener;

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

// How the listener carries on after a failed accept (the process out of
// descriptors, for instance): it waits before trying again, the wait doubling
// from firstDelay up to maxDelay, and it logs at most one line per
// logInterval. Tests shorten them.
struct AcceptRetry {
  std::chrono::steady_clock::duration firstDelay = std::chrono::milliseconds(5);
  std::chrono::steady_clock::duration maxDelay = std::chrono::seconds(1);
  std::chrono::steady_clock::duration logInterval = std::chrono::seconds(1);
};

// The listener's pacing after failed accepts, so that a failure that lasts
// (no descriptor left) costs neither a spinning core nor a flood of log
// lines. A successful accept starts the waits over. Failures that are not
// logged are counted, and the next line says how many there were. Used by
// one accept loop; it only decides, the loop waits and logs.
class AcceptBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  struct Step {
    Clock::duration wait;
    std::string line;  // empty: nothing to log
  };

  explicit AcceptBackoff(AcceptRetry retry = {});
  // After an accept that failed with `error`: how long to wait before the
  // next attempt, and the line to log.
  Step Failed(std::string_view error, Clock::time_point now);
  // After a successful accept: the line to log, if any.
  std::string Succeeded(Clock::time_point now);

 private:
  bool mayLog(Clock::time_point now);
  std::string unloggedNote();

  AcceptRetry retry_;
  Clock::duration delay_;
  std::optional<Clock::time_point> lastLine_;
  std::uint64_t unlogged_ = 0;
};

// Sets the options of a listening socket, opened and not yet bound, that
// decide who else may bind its port.
void SetListenerOptions(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec);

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
              EventLoops& loops = EventLoops::Instance(), ConnectionLimits limits = {},
              AcceptRetry acceptRetry = {});
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;
  ~HttpsServer();

  // Listens on every interface at `port` and starts accepting. Fails for a
  // port above 65535 or one that cannot be bound.
  errors::Error Listen(std::uint64_t port);
  // For tests, before Listen: `fault` runs in the accept loop before each
  // accept, outside the loop's own error handling, so that what it throws
  // ends the loop as a fault in it would.
  void SetAcceptFaultForTesting(std::function<void()> fault) { acceptFault_ = std::move(fault); }
  // The bound port, 0 before a successful Listen.
  std::uint16_t Port() const { return port_; }

  // Closes the listener at once (ending a wait after a failed accept too)
  // and the connections that are idle (or have begun no request for 5
  // seconds). Busy connections are not cut: each is closed after its answer
  // in progress; while any exists the result is the cancellation error.
  errors::Error Shutdown();

 private:
  EventLoops& loops_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  HandlerFactory handlers_;
  ConnectionLimits limits_;
  AcceptRetry acceptRetry_;
  std::function<void()> acceptFault_;
  std::vector<std::shared_ptr<LoopState>> loopStates_;
  std::shared_ptr<Listener> listener_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  bool shutDown_ = false;
};

}  // namespace vantorel::server
