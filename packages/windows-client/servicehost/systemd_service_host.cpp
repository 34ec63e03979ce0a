#include "packages/windows-client/servicehost/systemd_service_host.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "packages/client/platform/files.hpp"

namespace vantorel::servicehost {
namespace {

// SIGTERM is turned into a byte on this pipe so that an ordinary task can
// deliver the stop request; a signal handler may do nothing more.
int g_signalPipe[2] = {-1, -1};

extern "C" void OnTerminate(int) {
  int saved = errno;
  char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(g_signalPipe[1], &byte, 1);
  errno = saved;
}

const char* StateName(ServiceState state) {
  switch (state) {
    case ServiceState::kStopped:
      return "stopped";
    case ServiceState::kStartPending:
      return "start pending";
    case ServiceState::kStopPending:
      return "stop pending";
    case ServiceState::kRunning:
      return "running";
    case ServiceState::kContinuePending:
      return "continue pending";
    case ServiceState::kPausePending:
      return "pause pending";
    case ServiceState::kPaused:
      return "paused";
  }
  return "unknown";
}

errors::Error NotSupported(const char* what) {
  return errors::Error(std::string(what) + ": not supported by this service host");
}

}  // namespace

std::string NotifyMessage(const ServiceStatus& status) {
  std::string message;
  if (status.State == ServiceState::kRunning) message += "READY=1\n";
  if (status.State == ServiceState::kStopPending) message += "STOPPING=1\n";
  message += "STATUS=";
  message += StateName(status.State);
  return message;
}

errors::Error Notify(const std::string& message) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || *path == '\0') return {};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::size_t length = std::strlen(path);
  if (length >= sizeof address.sun_path) return errors::Error("notify socket path too long");
  std::memcpy(address.sun_path, path, length);
  // A leading '@' names a socket in the abstract namespace.
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return platform::SystemError("socket", path, errno);
  auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  ssize_t n = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&address), size);
  int code = errno;
  ::close(fd);
  if (n < 0) return platform::SystemError("sendto", path, code);
  return {};
}

errors::Result<bool> SystemdServiceHost::IsService() {
  const char* id = std::getenv("INVOCATION_ID");
  return id != nullptr && *id != '\0';
}

std::string SystemdServiceHost::ParentProcessName() {
  std::ifstream comm("/proc/" + std::to_string(::getppid()) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

errors::Result<Handle> SystemdServiceHost::Connect() { return NotSupported("connect"); }

errors::Result<Handle> SystemdServiceHost::OpenService(Handle, const std::string&) {
  return NotSupported("open service");
}

errors::Result<Handle> SystemdServiceHost::CreateService(Handle, const std::string&,
                                                         const std::string&,
                                                         const ServiceConfig&,
                                                         const std::vector<std::string>&) {
  return NotSupported("create service");
}

errors::Error SystemdServiceHost::DeleteService(Handle) { return NotSupported("delete service"); }

errors::Error SystemdServiceHost::Close(Handle) { return {}; }

errors::Error SystemdServiceHost::InstallEventSource(const std::string&, const std::string&, bool,
                                                     std::uint32_t) {
  return NotSupported("install event source");
}

errors::Error SystemdServiceHost::RemoveEventSource(const std::string&) {
  return NotSupported("remove event source");
}

errors::Error SystemdServiceHost::Run(const std::string& name, Handler& handler) {
  auto isService = IsService();
  if (!isService.ok() || !*isService) {
    return errors::Error("service " + name +
                         ": the process was not started by the service manager "
                         "(INVOCATION_ID is not set)");
  }
  if (g_signalPipe[0] < 0 && ::pipe2(g_signalPipe, O_CLOEXEC) != 0) {
    return platform::SystemError("pipe", "", errno);
  }
  struct sigaction action{};
  action.sa_handler = OnTerminate;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  struct sigaction previous{};
  ::sigaction(SIGTERM, &action, &previous);

  Channel<ControlRequest> requests;
  Channel<ServiceStatus> statuses;
  std::mutex statusMutex;
  ServiceStatus lastStatus{ServiceState::kStartPending, 0, 0, 0};

  std::thread execute([&] {
    handler.Execute({name}, requests, statuses);
    statuses.Close();
    requests.Close();
  });
  // Delivers each stop signal as one stop request, in order, until the
  // handler has returned (which closes the request channel).
  std::thread controls([&] {
    for (;;) {
      char byte;
      ssize_t n = ::read(g_signalPipe[0], &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || byte == 0) return;
      ControlRequest request;
      request.Cmd = kCmdStop;
      {
        std::lock_guard lock(statusMutex);
        request.CurrentStatus = lastStatus;
      }
      if (!requests.Send(request)) return;
    }
  });

  while (auto status = statuses.Receive()) {
    {
      std::lock_guard lock(statusMutex);
      lastStatus = *status;
    }
    Notify(NotifyMessage(*status));
  }
  execute.join();
  Notify(NotifyMessage({ServiceState::kStopped, 0, 0, 0}));
  // Wake the control task so that it ends.
  char stop = 0;
  [[maybe_unused]] ssize_t n = ::write(g_signalPipe[1], &stop, 1);
  controls.join();
  ::sigaction(SIGTERM, &previous, nullptr);
  return {};
}

ServiceHost& Platform() {
  static SystemdServiceHost host;
  return host;
}

}  // namespace vantorel::servicehost
