#pragma once

#include <functional>
#include <memory>
#include <string>

#include "packages/client/pkg/api/client.hpp"
#include "packages/client/runtime/clock.hpp"
#include "packages/client/runtime/context.hpp"

namespace vantorel::cmd {

// What the runtime takes from its surroundings; tests replace these.
struct RuntimeOptions {
  // Makes the controller client from the API key.
  std::function<std::unique_ptr<api::Client>(const std::string& apiKey)> newApiClient;
  // Blocks until the process receives its interrupt signal.
  std::function<void()> waitForInterrupt;
  runtime::Clock* clock = nullptr;
};

// Runs the whole agent in the calling task: composes the services, starts the
// proxy, the configuration reload, the heartbeat and the certificate reload
// under a child of `ctx`, sends the start event, and waits for the interrupt
// signal. On the signal it cancels the tasks, waits 2 seconds and returns.
// Without an API key it writes a fatal line and ends the process.
void StartProxy(const runtime::ContextPtr& ctx);
void StartProxy(const runtime::ContextPtr& ctx, const RuntimeOptions& options);

// Blocks until the process receives SIGINT (Ctrl+C or Ctrl+Break on a
// Windows console).
void WaitForInterrupt();

}  // namespace vantorel::cmd
