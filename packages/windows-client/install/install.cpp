#include "packages/windows-client/install/install.hpp"

#include "packages/client/platform/files.hpp"

namespace vantorel::install {
namespace {

constexpr const char* kEventMessageFile = "%SystemRoot%\\System32\\EventCreate.exe";
constexpr std::uint32_t kEventTypes = 7;  // error, warning, information

}  // namespace

errors::Error Install(const Options& options, servicehost::ServiceHost& host) {
  auto executable = platform::ExecutablePath();
  if (!executable.ok())
    return errors::Error::Wrap("failed to get executable path", executable.error());

  auto manager = host.Connect();
  if (!manager.ok()) {
    return errors::Error::Wrap("failed to connect to service manager", manager.error());
  }

  if (auto existing = host.OpenService(*manager, options.Name); existing.ok()) {
    host.Close(*existing);
    host.Close(*manager);
    return errors::Error("service " + options.Name + " already exists");
  }

  servicehost::ServiceConfig config;
  config.DisplayName = options.Description;
  config.StartType = 2;
  config.ErrorControl = 0;
  auto service = host.CreateService(*manager, options.Name, *executable, config, {"run"});
  if (!service.ok()) {
    host.Close(*manager);
    return errors::Error::Wrap("failed to create service", service.error());
  }

  if (auto err = host.InstallEventSource(options.Name, kEventMessageFile, true, kEventTypes)) {
    host.DeleteService(*service);
    host.Close(*service);
    host.Close(*manager);
    return errors::Error::Wrap("failed to install event source", err);
  }

  host.Close(*service);
  host.Close(*manager);
  return {};
}

errors::Error Remove(const std::string& name, servicehost::ServiceHost& host) {
  auto manager = host.Connect();
  if (!manager.ok()) {
    return errors::Error::Wrap("failed to connect to service manager", manager.error());
  }
  auto service = host.OpenService(*manager, name);
  if (!service.ok()) {
    host.Close(*manager);
    return errors::Error::Wrap("failed to open service", service.error());
  }
  if (auto err = host.DeleteService(*service)) {
    host.Close(*service);
    host.Close(*manager);
    return errors::Error::Wrap("failed to delete service", err);
  }
  if (auto err = host.RemoveEventSource(name)) {
    host.Close(*service);
    host.Close(*manager);
    return errors::Error::Wrap("failed to remove event source", err);
  }
  host.Close(*service);
  host.Close(*manager);
  return {};
}

}  // namespace vantorel::install
