/*
 * Runs a handler under systemd and manages services as unit files. In Run, the handler's thread
 * sends statuses that the calling thread turns into notify messages, while a control thread reads
 * the bytes the SIGTERM handler writes to a process-wide pipe and passes them on as stop requests.
 * CreateService writes a unit file and its wants link, DeleteService removes both, and each then
 * has the manager reload. Service handles are plain numbers mapped to names under a mutex, with no
 * system resource behind them.
 */
#include "packages/windows-client/servicehost/systemd_service_host.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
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

// Uses only write, which is allowed in a signal handler. errno is put back because the signal can
// land between a failed call and the check of its errno in the interrupted code. The byte is 1
// since the reader in Run takes 0 as its order to end.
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

}  // namespace

// Running gives "READY=1\nSTATUS=running", while paused gives only "STATUS=paused".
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
  // A path that fills sun_path exactly is refused too, which leaves at least one zero byte from
  // the initialisation after the name.
  if (length >= sizeof address.sun_path) return errors::Error("notify socket path too long");
  std::memcpy(address.sun_path, path, length);
  // A leading '@' names a socket in the abstract namespace.
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return platform::SystemError("socket", path, errno);
  // The size counts only the bytes of the name. In the abstract namespace every byte counted
  // belongs to the name, so passing the whole structure would add trailing zeros and address a
  // different socket.
  auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  ssize_t n = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&address), size);
  // Saved before close, which may overwrite errno.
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
  // If the file cannot be opened, getline reads nothing and the name stays empty. Linux cuts the
  // name in comm to 15 characters.
  std::ifstream comm("/proc/" + std::to_string(::getppid()) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

SystemdServiceHost::SystemdServiceHost(std::string unitDirectory)
    : unitDirectory_(std::move(unitDirectory)) {}

std::string SystemdServiceHost::unitPath(const std::string& name) const {
  return platform::JoinPath(unitDirectory_, name + ".service");
}

std::string SystemdServiceHost::wantsLink(const std::string& name) const {
  return platform::JoinPath(platform::JoinPath(unitDirectory_, "multi-user.target.wants"),
                            name + ".service");
}

void SystemdServiceHost::reloadManager() const {
  // Only the system's own unit directory concerns the running manager.
  if (unitDirectory_ != "/etc/systemd/system" || ::access("/run/systemd/system", F_OK) != 0) {
    return;
  }
  // The child becomes systemctl, or leaves through _exit so that it does not run the parent's exit
  // handlers when exec fails. The parent waits, which reaps the child and means the reload attempt
  // has ended before the caller goes on.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/systemctl", "systemctl", "daemon-reload", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid > 0) ::waitpid(pid, nullptr, 0);
}

std::string QuoteExecWord(const std::string& word) {
  // An empty word becomes "" so that it still counts as an argument. A single quote forces the
  // double quotes but needs no backslash inside them: it's turns into "it's", and a "b turns into
  // "a \"b".
  bool quote = word.empty() || word.find_first_of(" \t\"\\'") != std::string::npos;
  std::string out;
  if (quote) out += '"';
  for (char c : word) {
    // The character is added here and again below, so 50% comes out as 50%%, with or without
    // quotes.
    if (c == '%' || c == '$') {
      out += c;
    } else if (quote && (c == '"' || c == '\\')) {
      out += '\\';
    }
    out += c;
  }
  if (quote) out += '"';
  return out;
}

errors::Result<Handle> SystemdServiceHost::Connect() {
  // Missing write access to the unit directory shows up here, before a service is touched. The
  // handle 1 cannot clash with a service, as those are numbered from 2.
  if (::access(unitDirectory_.c_str(), W_OK) != 0) {
    return platform::SystemError("open", unitDirectory_, errno);
  }
  return Handle{1};
}

errors::Result<Handle> SystemdServiceHost::OpenService(Handle, const std::string& name) {
  std::string path = unitPath(name);
  if (::access(path.c_str(), F_OK) != 0) return platform::SystemError("open", path, errno);
  std::lock_guard lock(mutex_);
  Handle handle = nextHandle_++;
  services_[handle] = name;
  return handle;
}

errors::Result<Handle> SystemdServiceHost::CreateService(Handle, const std::string& name,
                                                         const std::string& executablePath,
                                                         const ServiceConfig& config,
                                                         const std::vector<std::string>& args) {
  // The name becomes a file name, so a slash would lead out of the unit directory.
  if (name.empty() || name.find_first_of("/\\\n") != std::string::npos) {
    return errors::Error("invalid service name \"" + name + "\"");
  }
  std::string path = unitPath(name);
  // ReplaceFile below would overwrite an existing unit, so a second install has to be turned away
  // here.
  if (::access(path.c_str(), F_OK) == 0) return platform::SystemError("create", path, EEXIST);

  std::string command = QuoteExecWord(executablePath);
  for (const std::string& arg : args) command += " " + QuoteExecWord(arg);
  std::string description = config.DisplayName;
  // A line break would end the Description= line and let the rest of the name be read as unit file
  // text of its own.
  for (char& c : description) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  // A crashed agent comes back after a few seconds (a stop by the manager
  // exits with 0 and is not restarted). The descriptor limit is set here
  // because the manager's default soft limit (1024) allows only a few hundred
  // proxied connections, each of which holds two descriptors.
  std::string unit = "[Unit]\nDescription=" + description +
                     "\n\n[Service]\nType=notify\nExecStart=" + command +
                     "\nRestart=on-failure\nRestartSec=5\nLimitNOFILE=65536\n"
                     "\n[Install]\nWantedBy=multi-user.target\n";
  if (auto err = platform::ReplaceFile(path, unit, 0644)) return err;

  // Enabled the way `systemctl enable` does it: a link in the target's wants.
  std::string wants = platform::DirName(wantsLink(name));
  // From here on a failure removes the unit file again; otherwise the next attempt would stop at
  // the check for an existing unit.
  if (auto err = platform::CreateDirectories(wants, 0755)) {
    ::unlink(path.c_str());
    return err;
  }
  ::unlink(wantsLink(name).c_str());
  if (::symlink(path.c_str(), wantsLink(name).c_str()) != 0) {
    // Kept because the unlink that follows may change errno.
    int code = errno;
    ::unlink(path.c_str());
    return platform::SystemError("symlink", wantsLink(name), code);
  }
  reloadManager();
  std::lock_guard lock(mutex_);
  Handle handle = nextHandle_++;
  services_[handle] = name;
  return handle;
}

errors::Error SystemdServiceHost::DeleteService(Handle service) {
  std::string name;
  {
    // The lock covers only the lookup. The name is copied out so that the file work and the wait
    // for systemctl run without it; the handle itself stays in the map until Close.
    std::lock_guard lock(mutex_);
    auto it = services_.find(service);
    if (it == services_.end()) return errors::Error("invalid service handle");
    name = it->second;
  }
  ::unlink(wantsLink(name).c_str());
  std::string path = unitPath(name);
  // A missing link is tolerated above, but a unit file that cannot be removed is an error.
  if (::unlink(path.c_str()) != 0) return platform::SystemError("remove", path, errno);
  reloadManager();
  return {};
}

errors::Error SystemdServiceHost::Close(Handle handle) {
  std::lock_guard lock(mutex_);
  // Erasing an unknown handle does nothing, so closing the manager's handle 1 succeeds as well.
  services_.erase(handle);
  return {};
}

errors::Error SystemdServiceHost::InstallEventSource(const std::string&, const std::string&, bool,
                                                     std::uint32_t) {
  return {};
}

errors::Error SystemdServiceHost::RemoveEventSource(const std::string&) { return {}; }

errors::Error SystemdServiceHost::Run(const std::string& name, Handler& handler) {
  auto isService = IsService();
  if (!isService.ok() || !*isService) {
    return errors::Error("service " + name +
                         ": the process was not started by the service manager "
                         "(INVOCATION_ID is not set)");
  }
  // The pipe has to exist before the signal handler is installed. It is made once and stays open
  // after Run, so the signal handler does not write to a closed descriptor.
  if (g_signalPipe[0] < 0 && ::pipe2(g_signalPipe, O_CLOEXEC) != 0) {
    return platform::SystemError("pipe", "", errno);
  }
  struct sigaction action {};
  action.sa_handler = OnTerminate;
  sigemptyset(&action.sa_mask);
  // System calls that SIGTERM interrupts are resumed where the system supports it, instead of
  // failing with EINTR in unrelated threads.
  action.sa_flags = SA_RESTART;
  struct sigaction previous {};
  ::sigaction(SIGTERM, &action, &previous);

  Channel<ControlRequest> requests;
  Channel<ServiceStatus> statuses;
  std::mutex statusMutex;
  ServiceStatus lastStatus{ServiceState::kStartPending, 0, 0, 0};

  std::thread execute([&] {
    handler.Execute({name}, requests, statuses);
    // Closing the statuses ends the loop of the calling thread below; closing the requests
    // releases the control thread if it is blocked in Send with nobody left to receive.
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
      // A zero byte comes from the end of Run. It is needed because closing the request channel
      // does not interrupt a blocked read.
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
      // Stored before the notification goes out, so a stop that follows READY=1 already carries
      // the running state.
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
  // Created on the first call, with the default unit directory, and shared by all callers.
  static SystemdServiceHost host;
  return host;
}

}  // namespace vantorel::servicehost
