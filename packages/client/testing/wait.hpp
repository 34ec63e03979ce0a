#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>

namespace vantorel::testing {

// How long the waits below give a condition by default: long enough for a loaded machine, short
// enough that a broken test fails instead of hanging.
inline constexpr std::chrono::milliseconds kWaitLimit = std::chrono::seconds(10);

// Blocks the calling thread, checking `condition` every 2 ms, until it holds or `limit` has
// passed; gives its last value. For conditions that other threads (an event loop of its own, a
// server's task) make true.
bool PollUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = kWaitLimit);

// Runs `io` on the calling thread until `condition` holds or `limit` has passed; gives its last
// value. For tests whose servers and clients share the test's loop, waiting for what comes from
// outside the test's own tasks (accepts, peer closes, timers).
bool RunLoopUntil(boost::asio::io_context& io, const std::function<bool()>& condition,
                  std::chrono::milliseconds limit = kWaitLimit);

// From a coroutine: waits on its executor, checking `condition` every millisecond, until it holds
// or `limit` has passed; gives its last value. The loop goes on serving other tasks meanwhile.
boost::asio::awaitable<bool> AwaitUntil(std::function<bool()> condition,
                                        std::chrono::milliseconds limit = kWaitLimit);

}  // namespace vantorel::testing
