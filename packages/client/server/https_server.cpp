#include "packages/client/server/https_server.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <future>
#include <limits>
#include <string>

#include "packages/client/coro/nothrow.hpp"
#include "packages/client/coro/spawn.hpp"
#include "packages/client/logging/logging.hpp"
#include "packages/client/server/connection.hpp"

namespace vantorel::server {

// What the accept loop works with, in the first loop and touched only
// there: the listening socket, the timer of the wait after a failed accept
// (Shutdown closes the one and cancels the other), the loops' states to hand
// connections to and the pacing after failures. Outlives any one accept loop.
struct Listener {
  Listener(EventLoops& eventLoops, AcceptRetry retry)
      : loops(eventLoops),
        context(eventLoops.Loop(0)),
        acceptor(context),
        retryTimer(context),
        backoff(retry) {}

  EventLoops& loops;
  asio::io_context& context;
  asio::ip::tcp::acceptor acceptor;
  asio::steady_timer retryTimer;
  std::vector<std::shared_ptr<LoopState>> states;
  AcceptBackoff backoff;
  std::function<void()> faultForTesting;
};

namespace {

using tcp = asio::ip::tcp;
using Clock = AcceptBackoff::Clock;

// Runs `fn` in `context`'s thread and waits for its result.
template <typename Fn>
auto runIn(asio::io_context& context, Fn fn) -> decltype(fn()) {
  std::packaged_task<decltype(fn())()> task(std::move(fn));
  auto result = task.get_future();
  asio::post(context, [&task] { task(); });
  return result.get();
}

// "5ms", "640ms", "1s".
std::string describeWait(Clock::duration wait) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
  if (ms >= 1000 && ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

void logIfAny(const std::string& line) {
  if (!line.empty()) logging::Print(line);
}

void spawnAcceptLoop(std::shared_ptr<Listener> listener, bool afterFault);

// Accepts connections and hands them round-robin to the loops until the
// listener is closed. A failed accept (or a fault while taking a connection)
// is followed by a wait, so that a lasting failure does not spin; the
// connection that could not be accepted stays queued for a later attempt.
asio::awaitable<void> acceptLoop(std::shared_ptr<Listener> listener, bool afterFault) {
  using coro::kNothrow;
  // Whatever ends this loop while the listener is still open (an exception
  // out of it, or one on the event loop that dropped the operation it was
  // waiting on, and with it this frame) starts another one.
  struct Replace {
    std::shared_ptr<Listener> listener;
    ~Replace() {
      if (!listener->acceptor.is_open() || listener->context.stopped()) return;
      try {
        asio::post(listener->context, [l = listener] { spawnAcceptLoop(l, true); });
      } catch (...) {
        coro::LogEscaped("http: accept loop lost", std::current_exception());
      }
    }
  } replace{listener};

  tcp::acceptor& acceptor = listener->acceptor;
  std::size_t next = 0;
  bool waitFirst = afterFault;
  for (;;) {
    // Set by tests only (HttpsServer::SetAcceptFaultForTesting).
    if (listener->faultForTesting) listener->faultForTesting();
    AcceptBackoff::Step step;
    if (waitFirst) {
      step = listener->backoff.Failed("accepting was interrupted by a fault", Clock::now());
    } else {
      try {
        std::size_t index = next++ % listener->states.size();
        // Made here rather than by the accept operation, so that a failure
        // to make it is an exception in this loop.
        tcp::socket socket(listener->loops.Loop(index));
        auto [ec] = co_await acceptor.async_accept(socket, kNothrow);
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (!ec) {
          logIfAny(listener->backoff.Succeeded(Clock::now()));
          asio::post(listener->loops.Loop(index),
                     [socket = std::move(socket), state = listener->states[index]]() mutable {
                       SpawnConnection(std::move(socket), std::move(state));
                     });
          continue;
        }
        step = listener->backoff.Failed(ec.message(), Clock::now());
      } catch (...) {
        step =
            listener->backoff.Failed(coro::ExceptionText(std::current_exception()), Clock::now());
      }
    }
    waitFirst = false;
    logIfAny(step.line);
    listener->retryTimer.expires_after(step.wait);
    co_await listener->retryTimer.async_wait(kNothrow);
    if (!acceptor.is_open()) co_return;
  }
}

void spawnAcceptLoop(std::shared_ptr<Listener> listener, bool afterFault) {
  if (!listener->acceptor.is_open()) return;
  coro::SpawnLogged(listener->context, acceptLoop(listener, afterFault),
                    "http: panic in accept loop");
}

}  // namespace

AcceptBackoff::AcceptBackoff(AcceptRetry retry) : retry_(retry), delay_(retry.firstDelay) {}

bool AcceptBackoff::mayLog(Clock::time_point now) {
  if (lastLine_ && now - *lastLine_ < retry_.logInterval) return false;
  lastLine_ = now;
  return true;
}

std::string AcceptBackoff::unloggedNote() {
  if (unlogged_ == 0) return {};
  std::string note = " (" + std::to_string(unlogged_) +
                     (unlogged_ == 1 ? " accept error" : " accept errors") +
                     " not logged since the previous line)";
  unlogged_ = 0;
  return note;
}

AcceptBackoff::Step AcceptBackoff::Failed(std::string_view error, Clock::time_point now) {
  Step step{delay_, {}};
  delay_ = std::min(delay_ * 2, retry_.maxDelay);
  if (!mayLog(now)) {
    ++unlogged_;
    return step;
  }
  step.line = "http: Accept error: " + std::string(error) + "; retrying in " +
              describeWait(step.wait) + unloggedNote();
  return step;
}

std::string AcceptBackoff::Succeeded(Clock::time_point now) {
  delay_ = retry_.firstDelay;
  if (unlogged_ == 0 || !mayLog(now)) return {};
  return "http: Accepting again" + unloggedNote();
}

HttpsServer::HttpsServer(std::shared_ptr<asio::ssl::context> tls, HandlerFactory handlers,
                         EventLoops& loops, ConnectionLimits limits, AcceptRetry acceptRetry)
    : loops_(loops),
      tls_(std::move(tls)),
      handlers_(std::move(handlers)),
      limits_(limits),
      acceptRetry_(acceptRetry) {}

HttpsServer::~HttpsServer() { Shutdown(); }

void SetListenerOptions(tcp::acceptor& acceptor, boost::system::error_code& ec) {
#ifdef _WIN32
  // There SO_REUSEADDR would let any other socket bind the port over this
  // one; exclusive use refuses every later bind while the port is held. The
  // system keeps that claim while connections accepted on the port live, so a
  // listener that follows this one binds once they have ended.
  acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true),
                      ec);
#else
  // Lets a restarted server bind while connections of the one before wait
  // out TIME_WAIT; no other socket may listen on the port all the same.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
}

errors::Error HttpsServer::Listen(std::uint64_t port) {
  if (port > std::numeric_limits<std::uint16_t>::max()) {
    return errors::Error("listen tcp: address " + std::to_string(port) + ": invalid port");
  }
  auto listener = std::make_shared<Listener>(loops_, acceptRetry_);
  tcp::acceptor* acceptor = &listener->acceptor;
  boost::system::error_code ec;
  auto open = [&](const tcp::endpoint& endpoint) {
    ec.clear();
    acceptor->open(endpoint.protocol(), ec);
    if (!ec && endpoint.protocol() == tcp::v6()) acceptor->set_option(asio::ip::v6_only(false), ec);
    if (!ec) SetListenerOptions(*acceptor, ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec && acceptor->is_open()) {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    }
  };
  // Every interface: dual-stack IPv6 where the host has it, else IPv4.
  open(tcp::endpoint(tcp::v6(), static_cast<std::uint16_t>(port)));
  if (ec == asio::error::address_family_not_supported) {
    open(tcp::endpoint(tcp::v4(), static_cast<std::uint16_t>(port)));
  }
  if (ec) return errors::Error("listen tcp :" + std::to_string(port) + ": " + ec.message());

  std::vector<std::shared_ptr<LoopState>> states;
  for (std::size_t i = 0; i < loops_.Size(); ++i) {
    auto state = std::make_shared<LoopState>();
    state->tls = tls_;
    state->limits = limits_;
    state->executor = loops_.Loop(i).get_executor();
    const asio::any_io_executor& executor = state->executor;
    state->handler = runIn(loops_.Loop(i), [&] { return handlers_(executor); });
    states.push_back(std::move(state));
  }

  std::lock_guard lock(mutex_);
  if (shutDown_) {
    acceptor->close(ec);
    return errors::Error("http: Server closed");
  }
  port_ = acceptor->local_endpoint().port();
  listener_ = listener;
  loopStates_ = states;
  listener->faultForTesting = acceptFault_;
  listener->states = std::move(states);
  spawnAcceptLoop(std::move(listener), false);
  return {};
}

errors::Error HttpsServer::Shutdown() {
  std::shared_ptr<Listener> listener;
  std::vector<std::shared_ptr<LoopState>> states;
  {
    std::lock_guard lock(mutex_);
    if (shutDown_) return {};
    shutDown_ = true;
    listener = std::move(listener_);
    states = std::move(loopStates_);
  }
  if (listener) {
    runIn(loops_.Loop(0), [&] {
      boost::system::error_code ignored;
      listener->acceptor.close(ignored);
      listener->retryTimer.cancel();
      return 0;
    });
  }
  bool busy = false;
  for (std::size_t i = 0; i < states.size(); ++i) {
    busy |= runIn(loops_.Loop(i), [&] { return ShutdownConnections(*states[i]); });
  }
  return busy ? errors::Canceled() : errors::Error();
}

}  // namespace vantorel::server
