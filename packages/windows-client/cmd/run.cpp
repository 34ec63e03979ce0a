#include "packages/windows-client/cmd/run.hpp"

#include <fcntl.h>

#include <cerrno>
#include <memory>

#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

#include "packages/client/logging/logging.hpp"
#include "packages/client/platform/files.hpp"
#include "packages/windows-client/service/service.hpp"
#ifdef _WIN32
#include "packages/windows-client/servicehost/win32_service_host.hpp"
#endif

namespace vantorel::cmd {
namespace {

constexpr const char* kLogFileName = "vantorel-proxy.log";
constexpr const char* kServiceName = "VantorelProxy";

int openLogFile(const std::string& path) {
#ifdef _WIN32
  // The path is UTF-8; the narrow C runtime call would read it in the ANSI code page.
  return ::_wopen(servicehost::Widen(path).c_str(),
                  _O_RDWR | _O_CREAT | _O_APPEND | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
#else
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
#endif
}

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

  int fd = openLogFile(logPath);
  if (fd < 0) {
    logging::Fatal("Failed to open log file: " +
                   platform::SystemError("open", logPath, errno).Message());
  }
  auto previous = logging::SetOutput(std::make_shared<logging::FdOutput>(fd));

  if (!isService.ok()) {
    logging::Fatal("Failed to determine if the application is running as a service: " +
                   isService.error().Message());
  }
  if (*isService) {
    logging::Print("Running as a service");
    service::RunService(kServiceName, host);
  }

  logging::SetOutput(previous);
#ifdef _WIN32
  ::_close(fd);
#else
  ::close(fd);
#endif
}

}  // namespace vantorel::cmd
