#include "packages/client/pkg/certificates/reload_service.hpp"

#include <chrono>
#include <utility>

#include "packages/client/logging/logging.hpp"
#include "packages/client/pkg/certificates/certificate_service.hpp"
#include "packages/client/runtime/task.hpp"
#include "packages/client/runtime/ticker.hpp"

namespace vantorel::certificates {

ReloadService::ReloadService(const utils::ServiceRegistry* registry, int intervalDays,
                             std::function<void()> callback, runtime::Clock& clock)
    : serviceRegistry_(registry),
      interval_(intervalDays),
      onDownload_(std::move(callback)),
      clock_(clock) {}

std::unique_ptr<ReloadService> NewReloadService(const utils::ServiceRegistry* serviceRegistry,
                                                int interval, std::function<void()> onDownload,
                                                runtime::Clock& clock) {
  return std::make_unique<ReloadService>(serviceRegistry, interval, std::move(onDownload), clock);
}

void ReloadService::Start(const runtime::ContextPtr& ctx) {
  runtime::Ticker ticker(std::chrono::hours(24) * interval_, clock_);
  Service* certificateService = serviceRegistry_->Get<Service>(utils::kCertificatesService);

  while (ticker.Wait(ctx) == runtime::Ticker::Event::kTick) {
    errors::Error err = certificateService
                            ? certificateService->Renew()
                            : errors::Error("certificates_service is not registered");
    if (err) {
      logging::Error("Failed to download certificates", {{"error", err}});
      continue;
    }
    // The callback may run as long as the proxy it restarts; the schedule
    // must not wait for it.
    if (onDownload_) runtime::Go(onDownload_);
  }
  ticker.Stop();
}

}  // namespace vantorel::certificates
