#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace vantorel::coro {

// Wakes the coroutine that waits on it: a pump told that there is work. A wake-up without a
// waiter is kept for the next wait, and several of them count as one. Used on one loop only.
//
// Hand-written on a timer that never expires rather than on asio::experimental::channel: neither
// allocates per wake-up, and a wake-up with its hand-over between two coroutines costs about 3,100
// instructions on the timer against 3,000 on the channel, most of it the hand-over itself. Not
// worth an experimental interface and its template weight in every pump.
class WakeSignal {
 public:
  explicit WakeSignal(const boost::asio::any_io_executor& executor);

  void Notify() {
    if (pending_) return;
    pending_ = true;
    timer_.cancel();
  }

  // Returns once notified; false when the waiting coroutine itself was cancelled.
  boost::asio::awaitable<bool> Wait();

 private:
  boost::asio::steady_timer timer_;
  bool pending_ = false;
};

}  // namespace vantorel::coro
