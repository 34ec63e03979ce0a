#include "packages/client/coro/wake_signal.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <vector>

namespace vantorel::coro {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> WaitTimes(WakeSignal& signal, int times, std::vector<bool>& woken) {
  for (int i = 0; i < times; ++i) woken.push_back(co_await signal.Wait());
}

TEST(WakeSignal, KeepsOneWakeUpForTheNextWaitAndWakesAWaiter) {
  asio::io_context io;
  WakeSignal signal(io.get_executor());
  std::vector<bool> woken;
  // Two wake-ups before anyone waits count as one.
  signal.Notify();
  signal.Notify();
  asio::co_spawn(io, WaitTimes(signal, 2, woken), asio::detached);
  io.poll();
  EXPECT_EQ(woken, std::vector<bool>{true});
  signal.Notify();
  io.poll();
  EXPECT_EQ(woken, (std::vector<bool>{true, true}));
  EXPECT_TRUE(io.stopped());
}

TEST(WakeSignal, AWaiterCancelledHearsFalse) {
  asio::io_context io;
  WakeSignal signal(io.get_executor());
  std::vector<bool> woken;
  asio::cancellation_signal cancel;
  asio::co_spawn(io, WaitTimes(signal, 1, woken),
                 asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  io.poll();
  EXPECT_TRUE(woken.empty());
  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_EQ(woken, std::vector<bool>{false});
}

}  // namespace
}  // namespace vantorel::coro
