#pragma once

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <utility>
#include <vector>

#include "packages/client/coro/nothrow.hpp"
#include "packages/client/testing/spawn.hpp"

namespace vantorel::backend::test {

// A plain HTTP/1.1 backend on 127.0.0.1 that answers the request heads of each connection with
// `answers` in turn, then either answers every further head with the last one (`repeatLast`) or
// keeps the connection open until the client closes it, so that it stays fit for the pool.
class ScriptedBackend {
 public:
  ScriptedBackend(boost::asio::io_context& io, std::vector<std::string> answers,
                  bool repeatLast = false)
      : acceptor_(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
        answers_(std::move(answers)),
        repeatLast_(repeatLast) {
    testing::Spawn(io, accept());
  }
  std::string Port() const { return std::to_string(acceptor_.local_endpoint().port()); }

 private:
  using tcp = boost::asio::ip::tcp;

  boost::asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(coro::kNothrow);
      if (ec) co_return;
      testing::Spawn(acceptor_.get_executor(), serve(std::move(socket)));
    }
  }
  boost::asio::awaitable<void> serve(tcp::socket socket) {
    std::string head;
    for (std::size_t next = 0; next < answers_.size() || (repeatLast_ && !answers_.empty());) {
      auto [ec, n] = co_await boost::asio::async_read_until(
          socket, boost::asio::dynamic_buffer(head), "\r\n\r\n", coro::kNothrow);
      if (ec) co_return;
      head.erase(0, n);
      const std::string& answer = answers_[std::min(next, answers_.size() - 1)];
      auto [writeError, written] =
          co_await boost::asio::async_write(socket, boost::asio::buffer(answer), coro::kNothrow);
      if (writeError) co_return;
      if (next < answers_.size()) ++next;
    }
    char byte;
    co_await socket.async_read_some(boost::asio::buffer(&byte, 1), coro::kNothrow);
  }

  tcp::acceptor acceptor_;
  std::vector<std::string> answers_;
  bool repeatLast_;
};

}  // namespace vantorel::backend::test
