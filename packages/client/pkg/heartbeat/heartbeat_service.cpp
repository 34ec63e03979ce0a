#include "packages/client/pkg/heartbeat/heartbeat_service.hpp"

#include <chrono>

#include "packages/client/logging/logging.hpp"
#include "packages/client/pkg/api/client.hpp"

namespace vantorel::heartbeat {

Service::Service(const utils::ServiceRegistry* registry, runtime::Clock& clock)
    : ticker_(std::chrono::seconds(60), clock), serviceRegistry_(registry) {}

std::unique_ptr<Service> NewHeartbeatService(const utils::ServiceRegistry* serviceRegistry,
                                             runtime::Clock& clock) {
  return std::make_unique<Service>(serviceRegistry, clock);
}

void Service::Start(const runtime::ContextPtr& ctx) {
  logging::Info("Starting heartbeat service...");
  api::Client* client = serviceRegistry_->Get<api::Client>(utils::kApiService);

  while (ticker_.Wait(ctx) == runtime::Ticker::Event::kTick) {
    logging::Info("Sending heartbeat...");
    errors::Error err =
        client ? client->SendHeartbeat() : errors::Error("api_service is not registered");
    if (err) {
      logging::Error("Failed to send heartbeat", {{"error", err}});
    } else {
      logging::Info("Heartbeat sent successfully");
    }
  }

  logging::Info("Shutting down heartbeat service...");
  ticker_.Stop();
}

}  // namespace vantorel::heartbeat
