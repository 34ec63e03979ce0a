#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "fuzz/check.hpp"
#include "packages/client/coro/spawn.hpp"
#include "packages/client/logging/logging.hpp"

namespace vantorel::fuzz {

// Runs the harness's event loop until `done` holds; a wait beyond kHangSeconds is a finding.
inline void RunUntil(boost::asio::io_context& io, const std::function<bool()>& done,
                     std::string_view what) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kHangSeconds);
  while (!done()) {
    if (io.run_one_for(std::chrono::milliseconds(100)) == 0 &&
        std::chrono::steady_clock::now() > deadline) {
      Fail("hang: waited too long for", what);
    }
  }
}

// Starts one of the harness's own tasks on its loop. An exception that escapes it is a finding:
// it would otherwise vanish and show only later, as a hang.
inline void Spawn(boost::asio::io_context& io, boost::asio::awaitable<void> task) {
  coro::Spawn(io, std::move(task), [](const char* escaped) {
    if (escaped != nullptr) Fail("an exception escaped a task of the harness:", escaped);
  });
}

// The agent's log lines go nowhere: a run writes them for every input.
inline void SilenceLogs() {
  struct NoOutput final : logging::Output {
    void Write(std::string_view) override {}
  };
  logging::SetOutput(std::make_shared<NoOutput>());
}

}  // namespace vantorel::fuzz
