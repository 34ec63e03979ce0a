#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "packages/client/errors/errors.hpp"
#include "packages/windows-client/servicehost/channel.hpp"

namespace vantorel::servicehost {

// Service states, accepted-control bits and control commands, with the
// values the Windows service control manager uses.
enum class ServiceState : std::uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
  kContinuePending = 5,
  kPausePending = 6,
  kPaused = 7,
};
inline constexpr std::uint32_t kAcceptStop = 1;
inline constexpr std::uint32_t kAcceptPauseContinue = 2;
inline constexpr std::uint32_t kAcceptShutdown = 4;

inline constexpr std::uint32_t kCmdStop = 1;
inline constexpr std::uint32_t kCmdPause = 2;
inline constexpr std::uint32_t kCmdContinue = 3;
inline constexpr std::uint32_t kCmdInterrogate = 4;
inline constexpr std::uint32_t kCmdShutdown = 5;

struct ServiceStatus {
  ServiceState State = ServiceState::kStopped;
  std::uint32_t Accepts = 0;
  std::uint32_t CheckPoint = 0;
  std::uint32_t WaitHint = 0;

  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

struct ControlRequest {
  std::uint32_t Cmd = 0;
  ServiceStatus CurrentStatus;
};

// What a service does while the manager runs it. Execute runs in a task of
// its own; it sends every status change on `statuses` (each send blocks until
// the host has reported it), takes control requests one at a time from
// `requests`, and returns (service-specific flag, exit code) when the service
// is done.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual std::pair<bool, std::uint32_t> Execute(const std::vector<std::string>& args,
                                                 Channel<ControlRequest>& requests,
                                                 Channel<ServiceStatus>& statuses) = 0;
};

// Settings of a service to create.
struct ServiceConfig {
  std::string DisplayName;
  std::string Description;
  std::uint32_t StartType = 2;  // automatic
  std::uint32_t ServiceType = 0;
  std::uint32_t ErrorControl = 0;
};

using Handle = std::uintptr_t;

// The service control manager and the event-log source registry as the
// agent uses them. One implementation per platform; everything that talks to
// a service manager goes through here.
class ServiceHost {
 public:
  virtual ~ServiceHost() = default;

  // Whether the service manager started this process.
  virtual errors::Result<bool> IsService() = 0;
  // The executable name of the parent process, or empty when it cannot be
  // found.
  virtual std::string ParentProcessName() = 0;

  virtual errors::Result<Handle> Connect() = 0;
  virtual errors::Result<Handle> OpenService(Handle manager, const std::string& name) = 0;
  virtual errors::Result<Handle> CreateService(Handle manager, const std::string& name,
                                               const std::string& executablePath,
                                               const ServiceConfig& config,
                                               const std::vector<std::string>& args) = 0;
  virtual errors::Error DeleteService(Handle service) = 0;
  virtual errors::Error Close(Handle handle) = 0;

  virtual errors::Error InstallEventSource(const std::string& source,
                                           const std::string& messageFile, bool expandable,
                                           std::uint32_t types) = 0;
  virtual errors::Error RemoveEventSource(const std::string& source) = 0;

  // Connects the process to the manager and runs `handler` under it until the
  // service has stopped. Fails at once when the manager did not start the
  // process.
  virtual errors::Error Run(const std::string& name, Handler& handler) = 0;
};

// This platform's service host.
ServiceHost& Platform();

}  // namespace vantorel::servicehost
