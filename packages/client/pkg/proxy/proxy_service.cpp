#include "packages/client/pkg/proxy/proxy_service.hpp"

#include <chrono>

#include "packages/client/logging/logging.hpp"
#include "packages/client/pkg/proxy/proxy_run.hpp"

namespace vantorel::proxy {

namespace {
constexpr std::chrono::seconds kRestartPause{2};
}  // namespace

Service::Service(const utils::ServiceRegistry* registry, runtime::Clock& clock)
    : serviceRegistry_(registry), clock_(clock) {}

std::unique_ptr<Service> NewProxyService(const utils::ServiceRegistry* serviceRegistry,
                                         runtime::Clock& clock) {
  return std::make_unique<Service>(serviceRegistry, clock);
}

runtime::ContextPtr Service::beginRun(const runtime::ContextPtr& ctx,
                                      std::shared_ptr<RunEnd>& end) {
  auto [runCtx, cancel] = runtime::WithCancel(ctx);
  end = std::make_shared<RunEnd>();
  std::lock_guard lock(mutex_);
  mainCtx_ = ctx;
  cancelFunc_ = std::move(cancel);
  currentRunEnd_ = end;
  return runCtx;
}

void Service::run(const runtime::ContextPtr& runCtx, const std::shared_ptr<RunEnd>& end) {
  logging::Info("Starting proxy service...");
  auto server = NewServer(serviceRegistry_);
  errors::Error err = server->Start(runCtx);
  {
    std::lock_guard lock(end->mutex);
    end->ended = true;
  }
  end->cv.notify_all();
  if (err) logging::Error("Failed to start proxy service", {{"error", err}});
}

void Service::Start(const runtime::ContextPtr& ctx) {
  runtime::ContextPtr runCtx;
  std::shared_ptr<RunEnd> end;
  {
    std::lock_guard lock(restartMutex_);
    runCtx = beginRun(ctx, end);
  }
  run(runCtx, end);
}

void Service::Stop() {
  logging::Info("Stopping proxy service...");
  runtime::CancelFunc cancel;
  {
    std::lock_guard lock(mutex_);
    cancel = cancelFunc_;
  }
  if (cancel) cancel();
  runtime::Sleep(runtime::Background(), kRestartPause, clock_);
}

void Service::Restart() {
  logging::Info("Restarting proxy service...");
  runtime::ContextPtr runCtx;
  std::shared_ptr<RunEnd> end;
  {
    std::lock_guard lock(restartMutex_);
    Stop();
    runtime::ContextPtr ctx;
    std::shared_ptr<RunEnd> previous;
    {
      std::lock_guard stateLock(mutex_);
      ctx = mainCtx_;
      previous = currentRunEnd_;
    }
    // A cancelled run that is still starting (say, downloading the
    // certificate) would otherwise take the port from the new one.
    if (previous) {
      std::unique_lock endLock(previous->mutex);
      previous->cv.wait(endLock, [&] { return previous->ended; });
    }
    // Before any Start there is no runtime context to run under, and a run
    // under any other would outlive the runtime's stop: the first Start
    // brings the proxy up with the settings current then.
    if (!ctx) return;
    runCtx = beginRun(ctx, end);
  }
  run(runCtx, end);
}

}  // namespace vantorel::proxy
