#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "packages/client/runtime/clock.hpp"
#include "packages/client/runtime/context.hpp"
#include "packages/client/utils/registry.hpp"

namespace vantorel::proxy {

// Owns the running reverse proxy: starts a run of the Server under a context
// of its own, stops it, and restarts it after a change of configuration or
// certificate. Start and Restart block their caller's task for the whole run,
// so each caller runs them in a task of its own; Stop pauses 2 seconds.
// Overlapping restarts are serialised from the cancel of the old run until
// the new run's cancel operation is stored, and a new run starts only once
// the cancelled one has given up the port, so exactly one run is current
// (and listening) and the next Stop cancels it. The registry and the clock are not owned.
class Service {
 public:
  explicit Service(const utils::ServiceRegistry* serviceRegistry,
                   runtime::Clock& clock = runtime::SystemClock());

  void Start(const runtime::ContextPtr& ctx);
  void Stop();
  // Stops the current run and starts a new one under the context of the
  // latest Start; before any Start it only stops (and pauses).
  void Restart();

 private:
  // Whether a run's Server has returned, that is released its listener.
  struct RunEnd {
    std::mutex mutex;
    std::condition_variable cv;
    bool ended = false;
  };

  // Makes a run under `ctx` the current one; called with restartMutex_ held.
  runtime::ContextPtr beginRun(const runtime::ContextPtr& ctx, std::shared_ptr<RunEnd>& end);
  void run(const runtime::ContextPtr& runCtx, const std::shared_ptr<RunEnd>& end);

  std::mutex restartMutex_;  // from a run's cancel until its successor is current
  std::mutex mutex_;         // guards mainCtx_ and cancelFunc_
  runtime::ContextPtr mainCtx_;
  runtime::CancelFunc cancelFunc_;
  std::shared_ptr<RunEnd> currentRunEnd_;
  const utils::ServiceRegistry* serviceRegistry_;
  runtime::Clock& clock_;
};

std::unique_ptr<Service> NewProxyService(const utils::ServiceRegistry* serviceRegistry,
                                         runtime::Clock& clock = runtime::SystemClock());

}  // namespace vantorel::proxy
