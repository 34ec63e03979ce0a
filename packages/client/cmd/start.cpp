#include "packages/client/cmd/start.hpp"

#include <chrono>
#include <vector>

#include "packages/client/logging/logging.hpp"
#include "packages/client/pkg/api/curl_client.hpp"
#include "packages/client/pkg/certificates/certificate_service.hpp"
#include "packages/client/pkg/certificates/reload_service.hpp"
#include "packages/client/pkg/config/config_service.hpp"
#include "packages/client/pkg/config/reload_service.hpp"
#include "packages/client/pkg/environment/environment.hpp"
#include "packages/client/pkg/heartbeat/heartbeat_service.hpp"
#include "packages/client/pkg/proxy/proxy_service.hpp"
#include "packages/client/runtime/task.hpp"
#include "packages/client/utils/utils.hpp"

namespace vantorel::cmd {
namespace {

constexpr int kConfigReloadSeconds = 30;
constexpr int kCertificateReloadDays = 7;

// Everything the runtime builds. It lives until the process ends: restart
// tasks that nobody waits for still use it after StartProxy has returned.
struct Services {
  utils::ServiceRegistry serviceRegistry;
  environment::OsService environmentService;
  std::unique_ptr<config::Service> configService;
  std::unique_ptr<api::Client> apiClient;
  std::unique_ptr<certificates::Service> certificateService;
  std::unique_ptr<proxy::Service> proxyService;
  std::unique_ptr<config::ReloadService> reloadConfigService;
  std::unique_ptr<heartbeat::Service> heartbeatService;
  std::unique_ptr<certificates::ReloadService> reloadCertificateService;
};

void keepForProcessLifetime(std::shared_ptr<Services> services) {
  // Never destroyed, so no exit-time destructor races the detached tasks.
  static auto* kept = new std::vector<std::shared_ptr<Services>>();
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  kept->push_back(std::move(services));
}

void sendStartEvent(const utils::ServiceRegistry& serviceRegistry) {
  types::Event event{"info", "proxy.start", "Proxy service has started"};
  utils::SendEvent(event, serviceRegistry);
}

}  // namespace

void StartProxy(const runtime::ContextPtr& ctx) { StartProxy(ctx, RuntimeOptions{}); }

void StartProxy(const runtime::ContextPtr& ctx, const RuntimeOptions& options) {
  runtime::Clock& clock = options.clock ? *options.clock : runtime::SystemClock();
  auto [mainCtx, mainCancel] = runtime::WithCancel(ctx);

  auto services = std::make_shared<Services>();
  keepForProcessLifetime(services);
  auto& registry = services->serviceRegistry;
  registry.RegisterService<environment::Service>(utils::kEnvironmentService,
                                                 &services->environmentService);

  services->configService = config::NewConfigService(&registry);
  auto localConfig = services->configService->GetLocalConfig();
  if (!localConfig.ok()) {
    logging::Fatal("Failed to read configuration. Did you register the client yet?");
  }

  services->apiClient = options.newApiClient ? options.newApiClient((*localConfig)->ApiKey)
                                             : api::NewApiClient((*localConfig)->ApiKey);
  services->certificateService = certificates::NewCertificateService(&registry);

  registry.RegisterService<config::Service>(utils::kConfigService, services->configService.get());
  registry.RegisterService<api::Client>(utils::kApiService, services->apiClient.get());
  registry.RegisterService<certificates::Service>(utils::kCertificatesService,
                                                  services->certificateService.get());

  services->proxyService = proxy::NewProxyService(&registry, clock);
  proxy::Service* proxyService = services->proxyService.get();
  auto restartProxy = [proxyService] { proxyService->Restart(); };

  services->reloadConfigService = config::NewReloadService(
      &registry, kConfigReloadSeconds,
      [](const errors::Error& err) {
        logging::Error("Failed to reload configuration", {{"error", err}});
      },
      restartProxy, clock);
  services->heartbeatService = heartbeat::NewHeartbeatService(&registry, clock);
  services->reloadCertificateService =
      certificates::NewReloadService(&registry, kCertificateReloadDays, restartProxy, clock);

  runtime::Go([s = services, c = mainCtx] { s->proxyService->Start(c); });
  runtime::Go([s = services, c = mainCtx] { s->reloadConfigService->Start(c); });
  runtime::Go([s = services, c = mainCtx] { s->heartbeatService->Start(c); });
  runtime::Go([s = services, c = mainCtx] { s->reloadCertificateService->Start(c); });

  sendStartEvent(registry);

  if (options.waitForInterrupt) {
    options.waitForInterrupt();
  } else {
    WaitForInterrupt();
  }

  logging::Info("Shutting down...");
  mainCancel();
  runtime::Sleep(nullptr, std::chrono::seconds(2), clock);
}

}  // namespace vantorel::cmd
