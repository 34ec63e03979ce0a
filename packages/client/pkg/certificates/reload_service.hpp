#pragma once

#include <functional>
#include <memory>

#include "packages/client/runtime/clock.hpp"
#include "packages/client/runtime/context.hpp"
#include "packages/client/utils/registry.hpp"

namespace vantorel::certificates {

// Downloads the certificate pair again every `interval` days through the
// certificate service registered as "certificates_service" and, after each
// success, starts `onDownload` as a detached task. Start runs in the caller's
// task until the context ends. The registry and clock are not owned.
class ReloadService {
 public:
  ReloadService(const utils::ServiceRegistry* serviceRegistry, int interval,
                std::function<void()> onDownload, runtime::Clock& clock = runtime::SystemClock());

  void Start(const runtime::ContextPtr& ctx);

 private:
  const utils::ServiceRegistry* serviceRegistry_;
  int interval_;
  std::function<void()> onDownload_;
  runtime::Clock& clock_;
};

std::unique_ptr<ReloadService> NewReloadService(const utils::ServiceRegistry* serviceRegistry,
                                                int interval, std::function<void()> onDownload,
                                                runtime::Clock& clock = runtime::SystemClock());

}  // namespace vantorel::certificates
