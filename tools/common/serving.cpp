#include "tools/common/serving.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <csignal>
#include <string>

#include "packages/client/coro/spawn.hpp"

namespace vantorel::devtools {

namespace asio = boost::asio;
using asio::ip::tcp;

errors::Result<tcp::endpoint> ParseListenAddress(std::string_view text) {
  auto invalid = [&](std::string_view why) {
    return errors::Error("invalid listen address \"" + std::string(text) +
                         "\": " + std::string(why));
  };
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return invalid("expected ADDRESS:PORT");
  std::string_view host = text.substr(0, colon);
  std::string_view portText = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }

  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() ||
      port > 65535) {
    return invalid("the port must be a number from 0 to 65535");
  }
  boost::system::error_code addressError;
  auto address = asio::ip::make_address(std::string(host), addressError);
  if (addressError) return invalid("the address must be numeric, such as 127.0.0.1");
  return tcp::endpoint(address, static_cast<unsigned short>(port));
}

errors::Result<std::unique_ptr<ServingLoop>> ServingLoop::Start(const tcp::endpoint& listen,
                                                                Serve serve) {
  std::unique_ptr<ServingLoop> loop(new ServingLoop());
  loop->serve_ = std::move(serve);
  boost::system::error_code ec;
  tcp::acceptor acceptor(*loop->io_);
  acceptor.open(listen.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(listen, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) loop->port_ = acceptor.local_endpoint(ec).port();
  if (ec) {
    return errors::Error("listen on " + listen.address().to_string() + ":" +
                         std::to_string(listen.port()) + ": " + ec.message());
  }
  coro::SpawnLogged(*loop->io_, loop->accept(std::move(acceptor)), "accept loop");
  loop->task_ = runtime::Task([io = loop->io_.get()] { io->run(); });
  return loop;
}

ServingLoop::~ServingLoop() {
  io_->stop();
  task_.Join();
  // Dropping the loop destroys the suspended connections and closes them.
  io_.reset();
}

asio::awaitable<void> ServingLoop::accept(tcp::acceptor acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    // Other failures (out of descriptors for a moment, say) leave the
    // listener open for the next connection.
    if (!ec) coro::SpawnLogged(acceptor.get_executor(), serve_(std::move(socket)), "connection");
  }
}

StopSignals::StopSignals() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

int StopSignals::Wait() {
  int received = 0;
  while (sigwait(&set_, &received) != 0) {
  }
  return received;
}

}  // namespace vantorel::devtools
