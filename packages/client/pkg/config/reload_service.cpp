#include "packages/client/pkg/config/reload_service.hpp"

#include <chrono>
#include <utility>

#include "packages/client/logging/logging.hpp"
#include "packages/client/pkg/config/config_service.hpp"
#include "packages/client/runtime/task.hpp"
#include "packages/client/runtime/ticker.hpp"

namespace vantorel::config {

bool configChanged(const types::RemoteConfig& previousConfig,
                   const types::RemoteConfig& updatedConfig) {
  return previousConfig.TargetUrl != updatedConfig.TargetUrl ||
         previousConfig.TargetPort != updatedConfig.TargetPort ||
         previousConfig.ServerPort != updatedConfig.ServerPort;
}

ReloadService::ReloadService(const utils::ServiceRegistry* registry, int intervalSeconds,
                             std::function<void(const errors::Error&)> onError,
                             std::function<void()> onChange, runtime::Clock& clock)
    : serviceRegistry_(registry),
      interval_(intervalSeconds),
      errorHandler_(std::move(onError)),
      changeHandler_(std::move(onChange)),
      clock_(clock) {}

std::unique_ptr<ReloadService> NewReloadService(
    const utils::ServiceRegistry* serviceRegistry, int interval,
    std::function<void(const errors::Error&)> errorHandler, std::function<void()> changeHandler,
    runtime::Clock& clock) {
  return std::make_unique<ReloadService>(serviceRegistry, interval, std::move(errorHandler),
                                         std::move(changeHandler), clock);
}

void ReloadService::Start(const runtime::ContextPtr& ctx) {
  runtime::Ticker ticker(std::chrono::seconds(interval_), clock_);
  logging::Info("Starting configuration reload service...");
  // The service whose cached record is compared for the rest of the run.
  Service* configService = serviceRegistry_->Get<Service>(utils::kConfigService);

  while (ticker.Wait(ctx) == runtime::Ticker::Event::kTick) {
    logging::Info("Reloading configuration...");
    std::shared_ptr<const types::RemoteConfig> previous =
        configService ? configService->CachedRemoteConfig() : nullptr;

    Service* loader = serviceRegistry_->Get<Service>(utils::kConfigService);
    errors::Error err =
        loader ? loader->LoadRemoteConfig() : errors::Error("config_service is not registered");
    if (err) {
      if (errorHandler_) errorHandler_(err);
      continue;
    }

    Service* store = configService ? configService : loader;
    std::shared_ptr<const types::RemoteConfig> updated = store->CachedRemoteConfig();
    bool changed = false;
    if (!previous) {
      // Nothing was cached at the tick: the proxy's first start had no record
      // yet. Compare with the one it has taken since, if any. A start that is
      // still loading gets the record cached now (or a newer one) and must
      // not be restarted; without either, the proxy could not start, and the
      // first record that loads counts as a change so that it comes up.
      Service::StartedRecord started = store->StartedRemoteConfig();
      previous = started.record;
      changed = updated && !previous && !started.loading;
    }
    if (updated && previous) changed = configChanged(*previous, *updated);
    if (changed) {
      logging::Info("Configuration changed, calling onChange handler");
      if (changeHandler_) runtime::Go(changeHandler_);
    }
  }

  logging::Info("Stopping configuration reload service...");
  ticker.Stop();
}

}  // namespace vantorel::config
