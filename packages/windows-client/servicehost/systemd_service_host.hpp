#pragma once

#include <string>

#include "packages/windows-client/servicehost/service_host.hpp"

namespace vantorel::servicehost {

// The service host on a machine run by systemd. The process counts as a
// service when systemd started it (a non-empty INVOCATION_ID); stop and
// shutdown arrive as SIGTERM and reach the handler as a stop request; the
// statuses the handler sends are reported with the sd_notify protocol when
// NOTIFY_SOCKET is set.
class SystemdServiceHost final : public ServiceHost {
 public:
  errors::Result<bool> IsService() override;
  std::string ParentProcessName() override;

  errors::Result<Handle> Connect() override;
  errors::Result<Handle> OpenService(Handle manager, const std::string& name) override;
  errors::Result<Handle> CreateService(Handle manager, const std::string& name,
                                       const std::string& executablePath,
                                       const ServiceConfig& config,
                                       const std::vector<std::string>& args) override;
  errors::Error DeleteService(Handle service) override;
  errors::Error Close(Handle handle) override;
  errors::Error InstallEventSource(const std::string& source, const std::string& messageFile,
                                   bool expandable, std::uint32_t types) override;
  errors::Error RemoveEventSource(const std::string& source) override;

  errors::Error Run(const std::string& name, Handler& handler) override;
};

// The sd_notify message for a status: READY=1 for running, STOPPING=1 for
// stop pending, and always a STATUS= text naming the state.
std::string NotifyMessage(const ServiceStatus& status);

// Sends `message` to the socket named by NOTIFY_SOCKET; does nothing when it
// is unset.
errors::Error Notify(const std::string& message);

}  // namespace vantorel::servicehost
