/*
 * Handles a service's life between the service manager and the proxy runtime. RunService hands a
 * handler to the host, whose Run calls Execute; that starts the runtime in its own task and then
 * answers controls until a stop, a shutdown or a closed request channel ends the loop.
 */
#include "packages/windows-client/service/service.hpp"

#include "packages/client/cmd/start.hpp"
#include "packages/client/logging/logging.hpp"
#include "packages/client/runtime/task.hpp"

namespace vantorel::service {

using servicehost::ServiceState;
using servicehost::ServiceStatus;

namespace {
// The bits are 1 | 2 | 4 = 7. The pending states are sent with 0 instead.
constexpr std::uint32_t kAccepted =
    servicehost::kAcceptStop | servicehost::kAcceptPauseContinue | servicehost::kAcceptShutdown;
}  // namespace

VantorelProxyService::VantorelProxyService(Runtime runtime)
    : runtime_(runtime ? std::move(runtime)
                       : Runtime([](const runtime::ContextPtr& ctx) { cmd::StartProxy(ctx); })) {}

std::pair<bool, std::uint32_t> VantorelProxyService::Execute(
    const std::vector<std::string>& /*args*/,
    servicehost::Channel<servicehost::ControlRequest>& requests,
    servicehost::Channel<servicehost::ServiceStatus>& statuses) {
  statuses.Send(ServiceStatus{ServiceState::kStartPending, 0, 0, 0});

  // The task below takes copies of the runtime and the context because it can outlive the handler,
  // which is a local in RunService.
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  // The runtime runs on after Execute returns, until the process ends.
  runtime::Go([runtime = runtime_, ctx = ctx] { runtime(ctx); });

  statuses.Send(ServiceStatus{ServiceState::kRunning, kAccepted, 0, 0});

  // Receive yields nothing once the channel is closed; the loop then ends and cancels without
  // reporting stop pending.
  while (auto request = requests.Receive()) {
    switch (request->Cmd) {
      case servicehost::kCmdStop:
      case servicehost::kCmdShutdown:
        // Send blocks until the host has taken the status, so stop pending is out before the
        // runtime's context is cancelled.
        statuses.Send(ServiceStatus{ServiceState::kStopPending, 0, 0, 0});
        cancel();
        return {false, 0};
      // Pause and continue change only the reported state; the context is untouched.
      case servicehost::kCmdPause:
        statuses.Send(ServiceStatus{ServiceState::kPaused, kAccepted, 0, 0});
        break;
      case servicehost::kCmdContinue:
        statuses.Send(ServiceStatus{ServiceState::kRunning, kAccepted, 0, 0});
        break;
      case servicehost::kCmdInterrogate:
        statuses.Send(request->CurrentStatus);
        break;
      default:
        logging::Error("unexpected control request", {{"cmd", request->Cmd}});
        break;
    }
  }
  cancel();
  return {false, 0};
}

void RunService(const std::string& name, servicehost::ServiceHost& host, Runtime runtime) {
  logging::Print("Running service");
  VantorelProxyService handler(std::move(runtime));
  if (auto err = host.Run(name, handler)) {
    logging::Fatal("Error running service in Service Control mode.");
  }
}

}  // namespace vantorel::service
