#include "packages/windows-client/servicehost/win32_service_host.hpp"

// clang-format off
#include <windows.h>
#include <tlhelp32.h>
#include <wtsapi32.h>
// clang-format on
// <windows.h> maps these names to their -A/-W variants.
#undef CreateService
#undef OpenService

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "packages/client/logging/logging.hpp"

namespace vantorel::servicehost {
namespace {

constexpr DWORD kManagerAccess = 0xF003F;  // SC_MANAGER_ALL_ACCESS
constexpr DWORD kServiceAccess = 0xF01FF;  // SERVICE_ALL_ACCESS
constexpr const char* kEventLogKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";

SC_HANDLE ToScHandle(Handle handle) { return reinterpret_cast<SC_HANDLE>(handle); }
Handle FromScHandle(SC_HANDLE handle) { return reinterpret_cast<Handle>(handle); }

// nullptr for an empty text: the Win32 API's "not given".
const wchar_t* OrNull(const std::wstring& text) { return text.empty() ? nullptr : text.c_str(); }

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool RunningUnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

struct ProcessEntry {
  DWORD Pid = 0;
  std::string ExeName;
};

// The parent of this process, from a snapshot of the process list; nothing
// when the parent is no longer listed.
errors::Result<std::optional<ProcessEntry>> ParentProcess() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return WinError(GetLastError());
  std::vector<PROCESSENTRY32W> entries;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    entries.push_back(entry);
  }
  CloseHandle(snapshot);

  DWORD self = GetCurrentProcessId();
  std::optional<DWORD> parentPid;
  for (const auto& e : entries) {
    if (e.th32ProcessID == self) parentPid = e.th32ParentProcessID;
  }
  if (!parentPid) return std::optional<ProcessEntry>();
  for (const auto& e : entries) {
    if (e.th32ProcessID == *parentPid) {
      return std::optional<ProcessEntry>(ProcessEntry{e.th32ProcessID, Narrow(e.szExeFile)});
    }
  }
  return std::optional<ProcessEntry>();
}

// A source name is one key below the Application log: never empty (that
// would name the log's own key) and without a path separator.
errors::Error CheckSourceName(const std::string& source) {
  if (source.empty() || source.find('\\') != std::string::npos) {
    return errors::Error("invalid event source name \"" + source + "\"");
  }
  return {};
}

SERVICE_STATUS ToWin32Status(const ServiceStatus& status) {
  SERVICE_STATUS out{};
  out.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  out.dwCurrentState = static_cast<DWORD>(status.State);
  out.dwControlsAccepted = status.Accepts;
  out.dwWin32ExitCode = NO_ERROR;
  out.dwServiceSpecificExitCode = 0;
  out.dwCheckPoint = status.CheckPoint;
  out.dwWaitHint = status.WaitHint;
  return out;
}

// Control codes from the manager's dispatcher thread, waiting to be handed
// to the handler in arrival order. Push never blocks, so the dispatcher is
// free as soon as a control is queued.
class ControlQueue {
 public:
  bool Push(std::uint32_t control) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    controls_.push_back(control);
    cv_.notify_all();
    return true;
  }
  std::optional<std::uint32_t> Pop() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return closed_ || !controls_.empty(); });
    if (closed_) return std::nullopt;
    std::uint32_t control = controls_.front();
    controls_.pop_front();
    return control;
  }
  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::uint32_t> controls_;
  bool closed_ = false;
};

// What one Run hands to the service's main function, which the dispatcher
// calls without a context argument.
struct RunState {
  std::wstring name;
  Handler* handler = nullptr;
  ControlQueue controls;
  errors::Error error;  // from the service's main function
};

std::mutex g_runMutex;
RunState* g_run = nullptr;

DWORD WINAPI OnControl(DWORD control, DWORD, LPVOID, LPVOID context) {
  auto* state = static_cast<RunState*>(context);
  return state->controls.Push(control) ? NO_ERROR : ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
}

void WINAPI ServiceMain(DWORD argc, LPWSTR* argv) {
  RunState* state;
  {
    std::lock_guard lock(g_runMutex);
    state = g_run;
  }
  SERVICE_STATUS_HANDLE statusHandle =
      RegisterServiceCtrlHandlerExW(state->name.c_str(), OnControl, state);
  if (statusHandle == nullptr) {
    state->error = WinError(GetLastError());
    return;
  }
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(Narrow(argv[i]));

  Channel<ControlRequest> requests;
  Channel<ServiceStatus> statuses;
  std::mutex lastMutex;
  ServiceStatus last{ServiceState::kStartPending, 0, 0, 0};

  StatusReporter reporter(
      [statusHandle](SERVICE_STATUS& status) { return SetServiceStatus(statusHandle, &status); });

  std::pair<bool, std::uint32_t> result{false, 0};
  std::thread execute([&] {
    result = state->handler->Execute(args, requests, statuses);
    statuses.Close();
  });
  // Hands the queued controls to the handler one at a time; each send waits
  // until the handler has taken the request.
  std::thread forward([&] {
    while (auto control = state->controls.Pop()) {
      ControlRequest request;
      request.Cmd = *control;
      {
        std::lock_guard lock(lastMutex);
        request.CurrentStatus = last;
      }
      if (!requests.Send(request)) return;
    }
  });

  while (auto status = statuses.Receive()) {
    {
      std::lock_guard lock(lastMutex);
      last = *status;
    }
    reporter.Report(ToWin32Status(*status));
  }
  execute.join();
  state->controls.Close();
  requests.Close();
  forward.join();

  StoppedExitCodes codes = StoppedExitCode(result.first, result.second);
  SERVICE_STATUS stopped = ToWin32Status({ServiceState::kStopped, 0, 0, 0});
  stopped.dwWin32ExitCode = codes.Win32ExitCode;
  stopped.dwServiceSpecificExitCode = codes.ServiceSpecificExitCode;
  reporter.Report(stopped);
}

}  // namespace

void StatusReporter::Report(SERVICE_STATUS status) {
  if (send_(status) || refused_) return;
  refused_ = true;
  logging::Error("failed to report service status", {{"error", WinError(GetLastError())}});
}

std::string QuoteWindowsArgument(std::string_view word) {
  if (word.empty()) return "\"\"";
  if (word.find_first_of(" \t\"\\") == std::string_view::npos) return std::string(word);
  bool wrap = word.find_first_of(" \t") != std::string_view::npos;
  std::string out;
  if (wrap) out += '"';
  std::size_t backslashes = 0;
  for (char c : word) {
    if (c == '\\') {
      ++backslashes;
    } else {
      // Backslashes before a quote are doubled, and the quote escaped.
      if (c == '"') out.append(backslashes + 1, '\\');
      backslashes = 0;
    }
    out += c;
  }
  if (wrap) {
    // The closing quote must not be escaped by the word's last backslashes.
    out.append(backslashes, '\\');
    out += '"';
  }
  return out;
}

errors::Error WinError(std::uint32_t code) {
  constexpr DWORD kFlags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(kFlags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                           reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  if (n == 0) {
    n = FormatMessageW(kFlags, nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  }
  if (n == 0 || buffer == nullptr) return errors::Error("winapi error #" + std::to_string(code));
  std::wstring text(buffer, n);
  LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.pop_back();
  return errors::Error(Narrow(text));
}

errors::Result<std::optional<std::uint32_t>> SessionOfProcess(std::uint32_t pid) {
  WTS_PROCESS_INFOW* processes = nullptr;
  DWORD count = 0;
  if (!WTSEnumerateProcessesW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &processes, &count)) {
    return WinError(GetLastError());
  }
  std::optional<std::uint32_t> session;
  for (DWORD i = 0; i < count; ++i) {
    if (processes[i].ProcessId == pid) {
      session = processes[i].SessionId;
      break;
    }
  }
  WTSFreeMemory(processes);
  return session;
}

StoppedExitCodes StoppedExitCode(bool serviceSpecific, std::uint32_t code) {
  if (serviceSpecific && code != 0) return {ERROR_SERVICE_SPECIFIC_ERROR, code};
  return {code, 0};
}

errors::Result<bool> Win32ServiceHost::IsService() {
  auto parent = ParentProcess();
  if (!parent.ok()) return parent.error();
  if (!*parent || Lower((*parent)->ExeName) != "services.exe") return false;
  // Wine starts services in session 1, not in the services' session 0.
  if (RunningUnderWine()) return true;
  auto session = SessionOfProcess((*parent)->Pid);
  if (!session.ok()) return session.error();
  return *session && **session == 0;
}

std::string Win32ServiceHost::ParentProcessName() {
  auto parent = ParentProcess();
  if (!parent.ok() || !*parent) return "";
  return (*parent)->ExeName;
}

errors::Result<Handle> Win32ServiceHost::Connect() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, kManagerAccess);
  if (manager == nullptr) return WinError(GetLastError());
  return FromScHandle(manager);
}

errors::Result<Handle> Win32ServiceHost::OpenService(Handle manager, const std::string& name) {
  SC_HANDLE service = OpenServiceW(ToScHandle(manager), Widen(name).c_str(), kServiceAccess);
  if (service == nullptr) return WinError(GetLastError());
  return FromScHandle(service);
}

errors::Result<Handle> Win32ServiceHost::CreateService(Handle manager, const std::string& name,
                                                       const std::string& executablePath,
                                                       const ServiceConfig& config,
                                                       const std::vector<std::string>& args) {
  std::string commandLine = QuoteWindowsArgument(executablePath);
  for (const std::string& arg : args) commandLine += " " + QuoteWindowsArgument(arg);
  DWORD type = config.ServiceType == 0 ? SERVICE_WIN32_OWN_PROCESS : config.ServiceType;
  std::wstring wideName = Widen(name);
  std::wstring displayName = Widen(config.DisplayName);
  std::wstring binaryPath = Widen(commandLine);
  SC_HANDLE service =
      CreateServiceW(ToScHandle(manager), OrNull(wideName), OrNull(displayName), kServiceAccess,
                     type, config.StartType, config.ErrorControl, OrNull(binaryPath), nullptr,
                     nullptr, nullptr, nullptr, nullptr);
  if (service == nullptr) return WinError(GetLastError());
  if (!config.Description.empty()) {
    std::wstring description = Widen(config.Description);
    SERVICE_DESCRIPTIONW info{description.data()};
    if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &info)) {
      auto err = WinError(GetLastError());
      ::DeleteService(service);
      CloseServiceHandle(service);
      return err;
    }
  }
  return FromScHandle(service);
}

errors::Error Win32ServiceHost::DeleteService(Handle service) {
  if (!::DeleteService(ToScHandle(service))) return WinError(GetLastError());
  return {};
}

errors::Error Win32ServiceHost::Close(Handle handle) {
  if (!CloseServiceHandle(ToScHandle(handle))) return WinError(GetLastError());
  return {};
}

errors::Error Win32ServiceHost::InstallEventSource(const std::string& source,
                                                   const std::string& messageFile, bool expandable,
                                                   std::uint32_t types) {
  if (auto err = CheckSourceName(source)) return err;
  HKEY parent = nullptr;
  LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, Widen(kEventLogKey).c_str(), 0, KEY_CREATE_SUB_KEY,
                             &parent);
  if (rc != ERROR_SUCCESS) return WinError(static_cast<std::uint32_t>(rc));
  HKEY key = nullptr;
  DWORD disposition = 0;
  rc = RegCreateKeyExW(parent, Widen(source).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                       KEY_SET_VALUE, nullptr, &key, &disposition);
  if (rc != ERROR_SUCCESS) {
    RegCloseKey(parent);
    return WinError(static_cast<std::uint32_t>(rc));
  }
  if (disposition == REG_OPENED_EXISTING_KEY) {
    RegCloseKey(key);
    RegCloseKey(parent);
    return errors::Error(std::string(kEventLogKey) + "\\" + source +
                         " registry key already exists");
  }

  const DWORD customSource = 1;
  const DWORD typesSupported = types;
  std::wstring file = Widen(messageFile);
  rc = RegSetValueExW(key, L"CustomSource", 0, REG_DWORD,
                      reinterpret_cast<const BYTE*>(&customSource), sizeof customSource);
  if (rc == ERROR_SUCCESS) {
    rc = RegSetValueExW(key, L"EventMessageFile", 0, expandable ? REG_EXPAND_SZ : REG_SZ,
                        reinterpret_cast<const BYTE*>(file.c_str()),
                        static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
  }
  if (rc == ERROR_SUCCESS) {
    rc = RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD,
                        reinterpret_cast<const BYTE*>(&typesSupported), sizeof typesSupported);
  }
  RegCloseKey(key);
  RegCloseKey(parent);
  if (rc != ERROR_SUCCESS) return WinError(static_cast<std::uint32_t>(rc));
  return {};
}

errors::Error Win32ServiceHost::RemoveEventSource(const std::string& source) {
  if (auto err = CheckSourceName(source)) return err;
  HKEY parent = nullptr;
  LSTATUS rc =
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, Widen(kEventLogKey).c_str(), 0, KEY_SET_VALUE, &parent);
  if (rc != ERROR_SUCCESS) return WinError(static_cast<std::uint32_t>(rc));
  rc = RegDeleteKeyW(parent, Widen(source).c_str());
  RegCloseKey(parent);
  if (rc != ERROR_SUCCESS) return WinError(static_cast<std::uint32_t>(rc));
  return {};
}

errors::Error Win32ServiceHost::Run(const std::string& name, Handler& handler) {
  RunState state;
  state.name = Widen(name);
  state.handler = &handler;
  {
    std::lock_guard lock(g_runMutex);
    if (g_run != nullptr) return errors::Error("a service already runs in this process");
    g_run = &state;
  }
  SERVICE_TABLE_ENTRYW table[] = {{state.name.data(), ServiceMain}, {nullptr, nullptr}};
  BOOL ok = StartServiceCtrlDispatcherW(table);
  DWORD code = GetLastError();
  {
    std::lock_guard lock(g_runMutex);
    g_run = nullptr;
  }
  if (!ok) return WinError(code);
  return state.error;
}

ServiceHost& Platform() {
  static Win32ServiceHost host;
  return host;
}

}  // namespace vantorel::servicehost
