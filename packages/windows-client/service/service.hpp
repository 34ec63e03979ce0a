#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "packages/client/runtime/context.hpp"
#include "packages/windows-client/servicehost/service_host.hpp"

namespace vantorel::service {

// The function that runs the agent under a context: the proxy runtime.
using Runtime = std::function<void(const runtime::ContextPtr&)>;

// The handler the service manager runs: reports the service's states, starts
// the runtime in a task of its own under a context it cancels on stop or
// shutdown, and answers the manager's controls one at a time.
class VantorelProxyService final : public servicehost::Handler {
 public:
  // `runtime` defaults to the agent's proxy runtime.
  explicit VantorelProxyService(Runtime runtime = {});

  std::pair<bool, std::uint32_t> Execute(
      const std::vector<std::string>& args,
      servicehost::Channel<servicehost::ControlRequest>& requests,
      servicehost::Channel<servicehost::ServiceStatus>& statuses) override;

 private:
  Runtime runtime_;
};

// Runs the agent as the service `name` until the manager stops it. When the
// process was not started by the manager, ends the process with status 1.
void RunService(const std::string& name, servicehost::ServiceHost& host = servicehost::Platform(),
                Runtime runtime = {});

}  // namespace vantorel::service
