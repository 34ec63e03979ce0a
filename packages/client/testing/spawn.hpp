#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <utility>

#include "packages/client/coro/spawn.hpp"

namespace vantorel::testing {

// Starts a test's own server or client task on `where` with no one awaiting it, as coro::Spawn
// does. An exception that escapes the task fails the running test rather than vanishing (which
// would leave the test waiting for a task that is gone). It is not logged: tests compare the
// agent's log lines exactly.
template <typename Where>
void Spawn(Where&& where, boost::asio::awaitable<void> task) {
  coro::Spawn(std::forward<Where>(where), std::move(task), [](const char* escaped) {
    if (escaped != nullptr) ADD_FAILURE() << "a test task ended with an exception: " << escaped;
  });
}

}  // namespace vantorel::testing
