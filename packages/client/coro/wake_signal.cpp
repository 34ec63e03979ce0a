#include "packages/client/coro/wake_signal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantorel::coro {

namespace asio = boost::asio;

WakeSignal::WakeSignal(const asio::any_io_executor& executor)
    : timer_(executor, asio::steady_timer::time_point::max()) {}

asio::awaitable<bool> WakeSignal::Wait() {
  if (!pending_) co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  pending_ = false;
  auto cancellation = co_await asio::this_coro::cancellation_state;
  co_return cancellation.cancelled() == asio::cancellation_type::none;
}

}  // namespace vantorel::coro
