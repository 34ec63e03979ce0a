#pragma once

#include <memory>

#include "packages/client/errors/errors.hpp"
#include "packages/client/runtime/context.hpp"
#include "packages/client/utils/registry.hpp"

namespace vantorel::proxy {

// One run of the HTTPS reverse proxy: takes the remote configuration, builds
// the forwarding, downloads and loads the certificate pair, serves on the
// configured port until the run's context ends, then shuts down. Start
// blocks its caller's task for the whole run; a Server is used for one run
// only. The registry is not owned.
class Server {
 public:
  explicit Server(const utils::ServiceRegistry* serviceRegistry);

  // Success when the run ended normally; "failed to shutdown server:
  // context canceled" when connections were still busy at its end (they
  // finish on their own).
  errors::Error Start(const runtime::ContextPtr& ctx);

 private:
  const utils::ServiceRegistry* serviceRegistry_;
};

std::unique_ptr<Server> NewServer(const utils::ServiceRegistry* serviceRegistry);

}  // namespace vantorel::proxy
