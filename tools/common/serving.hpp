#pragma once

#include <signal.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "packages/client/errors/errors.hpp"
#include "packages/client/runtime/task.hpp"

namespace vantorel::devtools {

// Parses a "--listen" value: "ADDRESS:PORT" with a numeric IPv4 address, or
// "[ADDRESS]:PORT" for IPv6. Port 0 asks the system for a free port.
errors::Result<boost::asio::ip::tcp::endpoint> ParseListenAddress(std::string_view text);

// Accepts connections on one listener and serves each with `serve`, a
// coroutine per connection, on an event loop running in a task of its own.
// Destruction stops the loop, joins the task and destroys the suspended
// connections, which closes them; what `serve` refers to must outlive it.
class ServingLoop {
 public:
  using Serve = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;

  // Fails with the reason the listener cannot open, such as
  // "listen on 127.0.0.1:8080: Address already in use".
  static errors::Result<std::unique_ptr<ServingLoop>> Start(
      const boost::asio::ip::tcp::endpoint& listen, Serve serve);
  ~ServingLoop();
  ServingLoop(const ServingLoop&) = delete;
  ServingLoop& operator=(const ServingLoop&) = delete;

  // The port listened on (the system's choice when asked for port 0).
  std::uint16_t Port() const { return port_; }

 private:
  ServingLoop() = default;
  boost::asio::awaitable<void> accept(boost::asio::ip::tcp::acceptor acceptor);

  Serve serve_;
  std::uint16_t port_ = 0;
  std::unique_ptr<boost::asio::io_context> io_ = std::make_unique<boost::asio::io_context>();
  runtime::Task task_;
};

// SIGINT and SIGTERM, blocked in the constructing thread and so in every
// thread it starts afterwards: construct it in main before any task starts,
// then Wait receives the signal. SIGPIPE is ignored from then on.
class StopSignals {
 public:
  StopSignals();
  // Blocks until SIGINT or SIGTERM arrives; returns its number.
  int Wait();

 private:
  sigset_t set_;
};

}  // namespace vantorel::devtools
