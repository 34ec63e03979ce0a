#pragma once

#include <functional>
#include <memory>

#include "packages/client/errors/errors.hpp"
#include "packages/client/pkg/types/types.hpp"
#include "packages/client/runtime/clock.hpp"
#include "packages/client/runtime/context.hpp"
#include "packages/client/utils/registry.hpp"

namespace vantorel::config {

// Reloads the remote configuration every `interval` seconds through the
// configuration service registered as "config_service". A failed load goes to
// `errorHandler` in the reload's task; a change of target URL, target port or
// server port starts `changeHandler` as a detached task. Start runs in the
// caller's task until the context ends. The registry and clock are not owned.
class ReloadService {
 public:
  ReloadService(const utils::ServiceRegistry* serviceRegistry, int interval,
                std::function<void(const errors::Error&)> errorHandler,
                std::function<void()> changeHandler,
                runtime::Clock& clock = runtime::SystemClock());

  void Start(const runtime::ContextPtr& ctx);

 private:
  const utils::ServiceRegistry* serviceRegistry_;
  int interval_;
  std::function<void(const errors::Error&)> errorHandler_;
  std::function<void()> changeHandler_;
  runtime::Clock& clock_;
};

std::unique_ptr<ReloadService> NewReloadService(
    const utils::ServiceRegistry* serviceRegistry, int interval,
    std::function<void(const errors::Error&)> errorHandler, std::function<void()> changeHandler,
    runtime::Clock& clock = runtime::SystemClock());

// True when the target URL (exact bytes), the target port or the server port
// differ; the server name is not compared.
bool configChanged(const types::RemoteConfig& previousConfig,
                   const types::RemoteConfig& updatedConfig);

}  // namespace vantorel::config
