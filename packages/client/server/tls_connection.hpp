#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "packages/client/server/connection.hpp"
#include "packages/client/server/tls_stream.hpp"

namespace vantorel::server {

// One client connection: the TLS stream, its read buffer (which may hold
// bytes of the next request) and what the shutdown sees of it.
struct Connection {
  Connection(asio::ip::tcp::socket socket, std::shared_ptr<LoopState> loopState)
      : stream(std::move(socket), *loopState->tls),
        loop(std::move(loopState)),
        state(std::make_shared<ConnectionState>()) {}

  void Close() {
    error_code ignored;
    stream.next_layer().close(ignored);
  }

  // Closes the connection unless StopDeadline is called within `limit`.
  // Only waits are timed (the first request, an idle connection), never a
  // request or an answer in progress.
  void StartDeadline(asio::steady_timer::duration limit) {
    deadline.expires_after(limit);
    deadline.async_wait([this, weak = std::weak_ptr<ConnectionState>(state),
                         generation = ++deadlineGeneration](const error_code& ec) {
      // The state lives exactly as long as the connection.
      if (ec || weak.expired() || generation != deadlineGeneration) return;
      timedOut = true;
      Close();
    });
  }

  void StopDeadline() {
    ++deadlineGeneration;
    deadline.cancel();
  }

  asio::awaitable<void> WriteRaw(std::string_view text) {
    co_await asio::async_write(stream, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  }

  TlsStream stream;
  boost::beast::flat_buffer buffer;
  std::shared_ptr<LoopState> loop;
  std::shared_ptr<ConnectionState> state;
  std::string remoteAddress;
  std::string remoteIp;
  asio::steady_timer deadline{stream.get_executor()};
  std::uint64_t deadlineGeneration = 0;
  bool timedOut = false;
};

}  // namespace vantorel::server
