// Custom actions of the MSI package. Each runs windows-client.exe with one
// command ("install" or "remove"), copies every line the command prints into
// the installer's log and fails the action when the command exits with
// anything but 0, so that a failed install rolls back with the command's own
// message in the log. Windows Installer runs a plain executable action
// without keeping its output, hence this small library.
//
// The deferred actions read the executable's full path from CustomActionData,
// which the package sets from the installation folder.
// clang-format off
#include <windows.h>  // before the Installer's headers, which need its types
#include <msi.h>
#include <msiquery.h>
// clang-format on

#include <string>
#include <string_view>

namespace {

std::wstring Property(MSIHANDLE session, const wchar_t* name) {
  DWORD size = 0;
  wchar_t empty[1] = L"";
  if (MsiGetPropertyW(session, name, empty, &size) != ERROR_MORE_DATA) return {};
  std::wstring value(size + 1, L'\0');
  size = static_cast<DWORD>(value.size());
  if (MsiGetPropertyW(session, name, value.data(), &size) != ERROR_SUCCESS) return {};
  value.resize(size);
  return value;
}

// One informational line in the installer's log. The text goes in as a
// record field, so brackets in it are not read as property references.
void Log(MSIHANDLE session, const std::wstring& text) {
  MSIHANDLE record = MsiCreateRecord(1);
  if (record == 0) return;
  MsiRecordSetStringW(record, 0, L"[1]");
  MsiRecordSetStringW(record, 1, text.c_str());
  MsiProcessMessage(session, INSTALLMESSAGE_INFO, record);
  MsiCloseHandle(record);
}

std::wstring FromUtf8(std::string_view text) {
  if (text.empty()) return {};
  int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

std::wstring SystemMessage(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = length > 0 ? std::wstring(buffer, length) : L"error " + std::to_wstring(code);
  LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
    text.pop_back();
  }
  return text;
}

// An error for the installer's user interface (a message box in a full UI,
// a line of the log in a silent install).
void ReportError(MSIHANDLE session, const std::wstring& text) {
  MSIHANDLE record = MsiCreateRecord(1);
  if (record == 0) return;
  MsiRecordSetStringW(record, 0, L"[1]");
  MsiRecordSetStringW(record, 1, text.c_str());
  MsiProcessMessage(session, INSTALLMESSAGE(INSTALLMESSAGE_ERROR | MB_OK | MB_ICONERROR), record);
  MsiCloseHandle(record);
}

// Logs the complete lines in `pending` (without their CR LF or LF), keeps
// the unfinished rest, and the last line that is not empty in `last`.
void LogLines(MSIHANDLE session, const std::wstring& prefix, std::string& pending,
              std::wstring& last) {
  size_t start = 0;
  for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string_view line(pending.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    last = FromUtf8(line);
    Log(session, prefix + last);
  }
  pending.erase(0, start);
}

UINT RunAgent(MSIHANDLE session, const wchar_t* command) {
  const std::wstring executable = Property(session, L"CustomActionData");
  const std::wstring prefix = L"windows-client.exe " + std::wstring(command) + L": ";
  if (executable.empty()) {
    Log(session, prefix + L"no executable path in CustomActionData");
    return ERROR_INSTALL_FAILURE;
  }

  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) {
    Log(session, prefix + L"cannot create a pipe: " + SystemMessage(GetLastError()));
    return ERROR_INSTALL_FAILURE;
  }
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                             OPEN_EXISTING, 0, nullptr);

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = writeEnd;
  startup.hStdError = writeEnd;
  PROCESS_INFORMATION process{};
  std::wstring commandLine = L"\"" + executable + L"\" " + command;
  Log(session, L"Running " + commandLine);
  BOOL started = CreateProcessW(executable.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
  DWORD startError = GetLastError();
  CloseHandle(writeEnd);
  if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
  if (!started) {
    CloseHandle(readEnd);
    Log(session, prefix + L"cannot start " + executable + L": " + SystemMessage(startError));
    return ERROR_INSTALL_FAILURE;
  }

  std::string pending;
  std::wstring last;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(readEnd, buffer, sizeof(buffer), &got, nullptr) && got > 0) {
    pending.append(buffer, got);
    LogLines(session, prefix, pending, last);
  }
  if (!pending.empty()) {
    pending += '\n';
    LogLines(session, prefix, pending, last);
  }
  CloseHandle(readEnd);

  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD exitCode = 1;
  GetExitCodeProcess(process.hProcess, &exitCode);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  if (exitCode != 0) {
    std::wstring failure = prefix + L"failed with exit code " + std::to_wstring(exitCode);
    Log(session, failure);
    ReportError(session, last.empty() ? failure : prefix + last);
    return ERROR_INSTALL_FAILURE;
  }
  return ERROR_SUCCESS;
}

// Whether the service manager has the agent's service (the name the install
// command gives it by default) with this executable as its program. A
// service of that name that runs another program is not this package's to
// remove: an administrator's own install from another folder, or a service
// that made this package's install fail.
bool OurServiceExists(MSIHANDLE session, const std::wstring& executable,
                      const std::wstring& prefix) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return true;  // the command reports the problem
  SC_HANDLE service = OpenServiceW(manager, L"VantorelProxy", SERVICE_QUERY_CONFIG);
  DWORD error = GetLastError();
  CloseServiceHandle(manager);
  if (service == nullptr) {
    if (error != ERROR_SERVICE_DOES_NOT_EXIST) return true;
    Log(session, prefix + L"the service VantorelProxy is not installed, nothing to remove");
    return false;
  }
  std::wstring program;
  DWORD size = 0;
  QueryServiceConfigW(service, nullptr, 0, &size);
  std::string buffer(size, '\0');
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (size > 0 && QueryServiceConfigW(service, config, size, &size) &&
      config->lpBinaryPathName != nullptr) {
    program = config->lpBinaryPathName;
  }
  CloseServiceHandle(service);
  // The install command writes "<quoted path>" run.
  std::wstring quoted = L"\"" + executable + L"\"";
  bool ours = program.size() >= quoted.size() &&
              CompareStringOrdinal(program.c_str(), static_cast<int>(quoted.size()), quoted.c_str(),
                                   static_cast<int>(quoted.size()), TRUE) == CSTR_EQUAL;
  if (!ours) {
    Log(session, prefix + L"the service VantorelProxy runs " + program +
                     L", not this package's executable: left alone");
  }
  return ours;
}

}  // namespace

// Registers the service and its event source (deferred, as LocalSystem).
extern "C" __declspec(dllexport) UINT __stdcall InstallService(MSIHANDLE session) {
  return RunAgent(session, L"install");
}

// Removes the service and its event source (deferred, as LocalSystem); also
// the rollback of InstallService.
// A service that is already gone (removed by hand) does not stop an
// uninstall, and one that runs another program is left alone.
extern "C" __declspec(dllexport) UINT __stdcall RemoveService(MSIHANDLE session) {
  const std::wstring executable = Property(session, L"CustomActionData");
  if (!OurServiceExists(session, executable, L"windows-client.exe remove: ")) return ERROR_SUCCESS;
  return RunAgent(session, L"remove");
}

// Before an upgrade removes the old version (immediate): sets
// VANTOREL_SERVICE_WAS_RUNNING when the agent's service is running, so that
// StartServiceAgain starts it once the new version is installed.
extern "C" __declspec(dllexport) UINT __stdcall RememberRunningService(MSIHANDLE session) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return ERROR_SUCCESS;
  SC_HANDLE service = OpenServiceW(manager, L"VantorelProxy", SERVICE_QUERY_STATUS);
  SERVICE_STATUS status{};
  bool running =
      service != nullptr && QueryServiceStatus(service, &status) &&
      (status.dwCurrentState == SERVICE_RUNNING || status.dwCurrentState == SERVICE_START_PENDING);
  if (service != nullptr) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  if (running) {
    Log(session, L"The service VantorelProxy is running: it is started again after the upgrade");
    MsiSetPropertyW(session, L"VANTOREL_SERVICE_WAS_RUNNING", L"1");
  }
  return ERROR_SUCCESS;
}

// After the new version's install action (deferred, as LocalSystem): starts
// the service the upgrade stopped. A start that fails is logged and does not
// undo the upgrade: the files and the registration are in place, and the
// service manager starts the service at the next boot.
extern "C" __declspec(dllexport) UINT __stdcall StartServiceAgain(MSIHANDLE session) {
  const std::wstring prefix = L"starting the service VantorelProxy: ";
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service =
      manager == nullptr ? nullptr : OpenServiceW(manager, L"VantorelProxy", SERVICE_START);
  if (service == nullptr || !StartServiceW(service, 0, nullptr)) {
    Log(session, prefix + SystemMessage(GetLastError()));
  } else {
    Log(session, prefix + L"started");
  }
  if (service != nullptr) CloseServiceHandle(service);
  if (manager != nullptr) CloseServiceHandle(manager);
  return ERROR_SUCCESS;
}
