#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <unordered_set>

#include "packages/client/server/exchange.hpp"
#include "packages/client/server/https_server.hpp"

namespace vantorel::server {

// What the listener and the shutdown know of one connection. Lives in the
// connection's coroutine frame; touched only in its loop.
struct ConnectionState : std::enable_shared_from_this<ConnectionState> {
  enum class Phase { kNew, kIdle, kActive };
  Phase phase = Phase::kNew;
  std::chrono::steady_clock::time_point opened;
  // Closes the socket so the pending operation ends.
  std::function<void()> close;
  // Asks a connection that carries several requests at once (HTTP/2) to
  // take no new ones and end after those in progress; empty for others.
  std::function<void()> goingAway;
  // Closes a new connection once it has begun no request for 5 seconds.
  std::unique_ptr<asio::steady_timer> graceTimer;
};

// One run's state in one event loop, shared by its connections. Touched only
// in that loop.
struct LoopState {
  LoopState() = default;
  LoopState(const LoopState&) = delete;
  LoopState& operator=(const LoopState&) = delete;
  // The handler (and the backend connections it holds) goes away in its loop.
  ~LoopState() {
    if (handler) asio::post(executor, [released = std::move(handler)] {});
  }

  asio::any_io_executor executor;
  std::shared_ptr<asio::ssl::context> tls;
  std::shared_ptr<Handler> handler;
  ConnectionLimits limits;
  bool shuttingDown = false;
  std::unordered_set<ConnectionState*> connections;
};

// Serves one accepted socket in its loop until the connection ends.
void SpawnConnection(asio::ip::tcp::socket socket, std::shared_ptr<LoopState> loop);

// Starts the shutdown of a loop's connections; true when some are busy.
bool ShutdownConnections(LoopState& loop);

inline constexpr std::chrono::seconds kNewConnectionGrace{5};

}  // namespace vantorel::server
