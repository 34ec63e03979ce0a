#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantorel::coro {

// The completion token of a coroutine that takes an operation's error as a value: `auto [ec, n] =
// co_await socket.async_read_some(buffer, kNothrow);` gives the error instead of throwing it, for
// the paths where a failed read or write is an ordinary outcome (a peer that closes).
inline constexpr auto kNothrow = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace vantorel::coro
