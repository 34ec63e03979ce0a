#include "packages/client/server/https_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <limits>
#include <string>

#include "packages/client/logging/logging.hpp"
#include "packages/client/server/connection.hpp"

namespace vantorel::server {
namespace {

using tcp = asio::ip::tcp;

// Runs `fn` in `context`'s thread and waits for its result.
template <typename Fn>
auto runIn(asio::io_context& context, Fn fn) -> decltype(fn()) {
  std::packaged_task<decltype(fn())()> task(std::move(fn));
  auto result = task.get_future();
  asio::post(context, [&task] { task(); });
  return result.get();
}

asio::awaitable<void> acceptLoop(std::shared_ptr<tcp::acceptor> acceptor, EventLoops& loops,
                                 std::vector<std::shared_ptr<LoopState>> states) {
  constexpr auto kNothrow = asio::as_tuple(asio::use_awaitable);
  std::size_t next = 0;
  for (;;) {
    std::size_t index = next++ % states.size();
    auto [ec, socket] = co_await acceptor->async_accept(loops.Loop(index), kNothrow);
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
    if (ec) {
      // Running out of descriptors and the like: the listener carries on.
      logging::Print("http: Accept error: " + ec.message());
      continue;
    }
    asio::post(loops.Loop(index), [socket = std::move(socket), state = states[index]]() mutable {
      SpawnConnection(std::move(socket), std::move(state));
    });
  }
}

}  // namespace

HttpsServer::HttpsServer(std::shared_ptr<asio::ssl::context> tls, HandlerFactory handlers,
                         EventLoops& loops, ConnectionLimits limits)
    : loops_(loops), tls_(std::move(tls)), handlers_(std::move(handlers)), limits_(limits) {}

HttpsServer::~HttpsServer() { Shutdown(); }

errors::Error HttpsServer::Listen(std::uint64_t port) {
  if (port > std::numeric_limits<std::uint16_t>::max()) {
    return errors::Error("listen tcp: address " + std::to_string(port) + ": invalid port");
  }
  auto& acceptLoopContext = loops_.Loop(0);
  auto acceptor = std::make_shared<tcp::acceptor>(acceptLoopContext);
  boost::system::error_code ec;
  auto open = [&](const tcp::endpoint& endpoint) {
    ec.clear();
    acceptor->open(endpoint.protocol(), ec);
    if (!ec && endpoint.protocol() == tcp::v6()) acceptor->set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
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
  acceptor_ = acceptor;
  loopStates_ = states;
  asio::co_spawn(acceptLoopContext, acceptLoop(acceptor, loops_, std::move(states)),
                 asio::detached);
  return {};
}

errors::Error HttpsServer::Shutdown() {
  std::shared_ptr<tcp::acceptor> acceptor;
  std::vector<std::shared_ptr<LoopState>> states;
  {
    std::lock_guard lock(mutex_);
    if (shutDown_) return {};
    shutDown_ = true;
    acceptor = std::move(acceptor_);
    states = std::move(loopStates_);
  }
  if (acceptor) {
    runIn(loops_.Loop(0), [&] {
      boost::system::error_code ignored;
      acceptor->close(ignored);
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
