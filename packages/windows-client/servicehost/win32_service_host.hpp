#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "packages/client/platform/windows_text.hpp"
#include "packages/windows-client/servicehost/service_host.hpp"

struct _SERVICE_STATUS;  // SERVICE_STATUS of <windows.h>

namespace vantorel::servicehost {

// The service host on Windows: the service control manager through the
// Win32 service API, event sources as keys under the Application event log.
// Handles are SC_HANDLEs; each caller closes what it opened. Run connects the
// process to the manager and may be called once at a time per process; the
// other operations may be called from any task.
class Win32ServiceHost final : public ServiceHost {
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

// One command-line word by the Windows argument rules: unchanged unless it
// holds a space, tab, double quote or backslash; a double quote gets a
// backslash and the backslashes right before it are doubled; a word with a
// space or tab is wrapped in double quotes, its trailing backslashes doubled.
// The empty word is "".
std::string QuoteWindowsArgument(std::string_view word);

// The system's message for a Win32 error code: US English where the system
// has it, else the system's language, without trailing line breaks;
// "winapi error #<code>" when there is no message.
errors::Error WinError(std::uint32_t code);

// The session that process `pid` runs in, from the system's process list,
// which opens no process: services.exe is a protected process that an account
// with fewer rights than LocalSystem (a virtual or restricted service account)
// may not query. Nothing when the process is not listed.
errors::Result<std::optional<std::uint32_t>> SessionOfProcess(std::uint32_t pid);

// The status the manager is told when the handler has returned: stopped,
// with `code` as the Win32 exit code, or as the service-specific code under
// ERROR_SERVICE_SPECIFIC_ERROR when `serviceSpecific` is set and it is not 0.
struct StoppedExitCodes {
  std::uint32_t Win32ExitCode = 0;
  std::uint32_t ServiceSpecificExitCode = 0;

  friend bool operator==(const StoppedExitCodes&, const StoppedExitCodes&) = default;
};
StoppedExitCodes StoppedExitCode(bool serviceSpecific, std::uint32_t code);

// Tells the service manager a service's statuses through `send`
// (SetServiceStatus), which gives false when the manager refuses one, with the
// reason in GetLastError(). A refusal is logged once: the manager would not
// take the next report either, and the service goes on regardless.
class StatusReporter {
 public:
  using Send = std::function<bool(_SERVICE_STATUS&)>;

  explicit StatusReporter(Send send) : send_(std::move(send)) {}

  void Report(_SERVICE_STATUS status);

 private:
  Send send_;
  bool refused_ = false;
};

// UTF-8 <-> UTF-16 for the wide Win32 API.
using platform::Narrow;
using platform::Widen;

}  // namespace vantorel::servicehost
