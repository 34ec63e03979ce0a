#include "packages/client/testing/wait.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <thread>

#include "packages/client/coro/nothrow.hpp"

namespace vantorel::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool PollUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

bool RunLoopUntil(boost::asio::io_context& io, const std::function<bool()>& condition,
                  std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (!condition() && Clock::now() < deadline) {
    io.restart();
    // Nothing left to run: what the condition waits for is on its way through the kernel.
    if (io.run_one_for(10ms) == 0) std::this_thread::sleep_for(1ms);
  }
  return condition();
}

boost::asio::awaitable<bool> AwaitUntil(std::function<bool()> condition,
                                        std::chrono::milliseconds limit) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto deadline = Clock::now() + limit;
  while (!condition() && Clock::now() < deadline) {
    timer.expires_after(1ms);
    co_await timer.async_wait(coro::kNothrow);
  }
  co_return condition();
}

}  // namespace vantorel::testing
