#pragma once

#include <map>
#include <mutex>
#include <string>

#include "packages/windows-client/servicehost/service_host.hpp"

namespace vantorel::servicehost {

// The service host on a machine run by systemd. The process counts as a
// service when systemd started it (a non-empty INVOCATION_ID); stop and
// shutdown arrive as SIGTERM and reach the handler as a stop request; the
// statuses the handler sends are reported with the sd_notify protocol when
// NOTIFY_SOCKET is set.
//
// Services are unit files in a unit directory (/etc/systemd/system unless
// given), enabled for the multi-user target the way `systemctl enable` does.
// systemd has no event-log sources (the journal names lines by unit), so
// installing or removing one succeeds without effect.
class SystemdServiceHost final : public ServiceHost {
 public:
  explicit SystemdServiceHost(std::string unitDirectory = "/etc/systemd/system");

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

 private:
  std::string unitPath(const std::string& name) const;
  std::string wantsLink(const std::string& name) const;
  void reloadManager() const;

  std::string unitDirectory_;
  std::mutex mutex_;
  std::map<Handle, std::string> services_;  // open service handles -> unit name
  Handle nextHandle_ = 2;                   // 1 is the manager
};

// An ExecStart= word: the text as is, or in double quotes with '\\' and '"'
// escaped when it holds white space, quotes or backslashes; '%' and '$' are
// doubled so systemd takes them literally.
std::string QuoteExecWord(const std::string& word);

// The sd_notify message for a status: READY=1 for running, STOPPING=1 for
// stop pending, and always a STATUS= text naming the state.
std::string NotifyMessage(const ServiceStatus& status);

// Sends `message` to the socket named by NOTIFY_SOCKET; does nothing when it
// is unset.
errors::Error Notify(const std::string& message);

}  // namespace vantorel::servicehost
