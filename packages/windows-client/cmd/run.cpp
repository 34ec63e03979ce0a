#include "packages/windows-client/cmd/run.hpp"

#include <memory>

#include "packages/client/logging/log_file.hpp"
#include "packages/client/logging/logging.hpp"
#include "packages/client/platform/files.hpp"
#include "packages/windows-client/service/service.hpp"

namespace vantorel::cmd {
namespace {

constexpr const char* kLogFileName = "vantorel-proxy.log";
constexpr const char* kServiceName = "VantorelProxy";

}  // namespace

void Run(servicehost::ServiceHost& host) {
  auto isService = host.IsService();

  std::string executable;
  if (auto path = platform::ExecutablePath(); path.ok()) {
    executable = *path;
  } else {
    logging::Warn("failed to get current directory");
  }
  std::string logPath = executable.empty()
                            ? kLogFileName
                            : platform::JoinPath(platform::DirName(executable), kLogFileName);

  // Appended to; past its size limit the file is renamed aside and a fresh
  // one takes its name.
  auto logFile = logging::LogFile::Open(logPath);
  if (!logFile.ok()) logging::Fatal("Failed to open log file: " + logFile.error().Message());
  auto previous = logging::SetOutput(*logFile);

  if (!isService.ok()) {
    logging::Fatal("Failed to determine if the application is running as a service: " +
                   isService.error().Message());
  }
  if (*isService) {
    logging::Print("Running as a service");
    service::RunService(kServiceName, host);
  }

  // The file closes with its last owner, once no line can be on its way.
  logging::SetOutput(previous);
}

}  // namespace vantorel::cmd
