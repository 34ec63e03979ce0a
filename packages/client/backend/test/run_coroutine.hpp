#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <functional>

namespace vantorel::backend::test {

// Runs the coroutine `body` on `io` until it ends; the servers of a test run on the same loop.
// What it throws is rethrown here.
inline void run(boost::asio::io_context& io, std::function<boost::asio::awaitable<void>()> body) {
  bool done = false;
  std::exception_ptr failure;
  io.restart();
  boost::asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  while (!done) {
    // An idle pool keeps a sweep timer armed, so the loop never runs out of work by itself.
    ASSERT_NE(io.run_one(), 0u) << "the event loop ran dry";
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vantorel::backend::test
