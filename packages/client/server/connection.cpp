#include "packages/client/server/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/client/coro/nothrow.hpp"
#include "packages/client/coro/spawn.hpp"
#include "packages/client/logging/logging.hpp"
#include "packages/client/server/http1_connection.hpp"
#include "packages/client/server/http2_connection.hpp"
#include "packages/client/server/tls_connection.hpp"

namespace vantorel::server {
namespace {

using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

using coro::kNothrow;

constexpr std::string_view kPlainHttpAnswer =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";

// The first bytes of a plain HTTP request, as opposed to a TLS record.
bool looksLikePlainHttp(std::string_view first) {
  for (std::string_view prefix : {"GET /", "HEAD ", "POST ", "PUT /", "OPTIO"}) {
    if (first == prefix) return true;
  }
  return false;
}

std::string describe(const error_code& ec, bool timedOut = false) {
  if (timedOut) return "timeout";
  if (ec == asio::error::eof) return "EOF";
  return ec.message();
}

asio::awaitable<void> closeGracefully(Connection& conn) {
  conn.state->phase = ConnectionState::Phase::kIdle;
  if (!conn.stream.next_layer().is_open()) co_return;
  // Tell the client the data ended here; do not wait long for its reply.
  asio::steady_timer timer(conn.stream.get_executor(), std::chrono::milliseconds(500));
  co_await (conn.stream.async_shutdown(kNothrow) || timer.async_wait(kNothrow));
}

asio::awaitable<void> serveTls(Connection& conn) {
  while (conn.buffer.size() < 5) {
    auto [ec, n] = co_await conn.stream.next_layer().async_read_some(
        conn.buffer.prepare(5 - conn.buffer.size()), kNothrow);
    conn.buffer.commit(n);
    if (ec) {
      logging::Print("http: TLS handshake error from " + conn.remoteAddress + ": " +
                     describe(ec, conn.timedOut));
      co_return;
    }
  }
  std::string_view first(static_cast<const char*>(conn.buffer.data().data()), 5);
  if (looksLikePlainHttp(first)) {
    co_await asio::async_write(conn.stream.next_layer(), asio::buffer(kPlainHttpAnswer), kNothrow);
    logging::Print("http: TLS handshake error from " + conn.remoteAddress +
                   ": client sent an HTTP request to an HTTPS server");
    co_return;
  }
  auto [ec, used] = co_await conn.stream.async_handshake(asio::ssl::stream_base::server,
                                                         conn.buffer.data(), kNothrow);
  conn.buffer.consume(conn.buffer.size());
  if (ec) {
    logging::Print("http: TLS handshake error from " + conn.remoteAddress + ": " +
                   describe(ec, conn.timedOut));
    co_return;
  }
  if (NegotiatedHttp2(conn.stream)) {
    // The HTTP/2 connection keeps its own time limits.
    conn.StopDeadline();
    Http2Connection http2(conn.stream, conn.loop, *conn.state, conn.remoteAddress, conn.remoteIp);
    co_await http2.Run();
  } else {
    co_await ServeRequests(conn);
  }
  co_await closeGracefully(conn);
}

asio::awaitable<void> serveConnection(tcp::socket socket, std::shared_ptr<LoopState> loop) {
  error_code ec;
  tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec || loop->shuttingDown) co_return;
  socket.set_option(tcp::no_delay(true), ec);
  Connection conn(std::move(socket), std::move(loop));
  asio::ip::address address = remote.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  conn.remoteIp = address.to_string();
  conn.remoteAddress = (address.is_v6() ? "[" + conn.remoteIp + "]" : conn.remoteIp) + ":" +
                       std::to_string(remote.port());
  conn.state->opened = std::chrono::steady_clock::now();
  conn.state->close = [&conn] { conn.Close(); };
  conn.loop->connections.insert(conn.state.get());
  conn.StartDeadline(conn.loop->limits.firstRequest);
  struct Unregister {
    Connection& conn;
    ~Unregister() { conn.loop->connections.erase(conn.state.get()); }
  } unregister{conn};
  try {
    co_await serveTls(conn);
  } catch (const std::exception& e) {
    // A fault in the code serving this connection: it ends here, the
    // server carries on.
    logging::Print("http: panic serving " + conn.remoteAddress + ": " + e.what());
  }
  conn.Close();
}

}  // namespace

void SpawnConnection(asio::ip::tcp::socket socket, std::shared_ptr<LoopState> loop) {
  auto executor = socket.get_executor();
  coro::SpawnLogged(executor, serveConnection(std::move(socket), std::move(loop)),
                    "http: panic serving connection");
}

bool ShutdownConnections(LoopState& loop) {
  loop.shuttingDown = true;
  bool busy = false;
  auto now = std::chrono::steady_clock::now();
  std::vector<ConnectionState*> connections(loop.connections.begin(), loop.connections.end());
  for (ConnectionState* state : connections) {
    switch (state->phase) {
      case ConnectionState::Phase::kIdle:
        state->close();
        break;
      case ConnectionState::Phase::kNew:
        if (now - state->opened >= kNewConnectionGrace) {
          state->close();
        } else {
          busy = true;
          state->graceTimer = std::make_unique<asio::steady_timer>(
              loop.executor, state->opened + kNewConnectionGrace);
          state->graceTimer->async_wait([weak = state->weak_from_this()](const error_code& ec) {
            auto alive = weak.lock();
            if (!ec && alive && alive->phase == ConnectionState::Phase::kNew) alive->close();
          });
        }
        break;
      case ConnectionState::Phase::kActive:
        if (state->goingAway) state->goingAway();
        busy = true;
        break;
    }
  }
  return busy;
}

}  // namespace vantorel::server
