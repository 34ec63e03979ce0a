#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "fuzz/check.hpp"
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

// The agent's log lines go nowhere: a run writes them for every input.
inline void SilenceLogs() {
  struct NoOutput final : logging::Output {
    void Write(std::string_view) override {}
  };
  logging::SetOutput(std::make_shared<NoOutput>());
}

}  // namespace vantorel::fuzz
