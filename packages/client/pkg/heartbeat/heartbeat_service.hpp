#pragma once

#include <memory>

#include "packages/client/runtime/clock.hpp"
#include "packages/client/runtime/context.hpp"
#include "packages/client/runtime/ticker.hpp"
#include "packages/client/utils/registry.hpp"

namespace vantorel::heartbeat {

// Sends a heartbeat through "api_service" on a 60-second grid counted from
// construction, one at a time, and logs the outcome. Start runs in the
// caller's task until the context ends. Owns its ticker; the registry and
// clock are not owned.
class Service {
 public:
  explicit Service(const utils::ServiceRegistry* serviceRegistry,
                   runtime::Clock& clock = runtime::SystemClock());

  void Start(const runtime::ContextPtr& ctx);

 private:
  runtime::Ticker ticker_;
  const utils::ServiceRegistry* serviceRegistry_;
};

std::unique_ptr<Service> NewHeartbeatService(const utils::ServiceRegistry* serviceRegistry,
                                             runtime::Clock& clock = runtime::SystemClock());

}  // namespace vantorel::heartbeat
