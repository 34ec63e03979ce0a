#include "packages/client/platform/files.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "packages/client/platform/windows_text.hpp"

#ifdef _WIN32
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on
// <windows.h> maps these names to their -A/-W variants.
#undef ReplaceFile

#include <memory>
#include <vector>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vantorel::platform {
namespace {

#ifdef _WIN32
constexpr char kSeparator = '\\';
bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// A security descriptor made by ConvertStringSecurityDescriptorToSecurityDescriptorW.
struct LocalFreeDeleter {
  void operator()(void* p) const { LocalFree(p); }
};
using SecurityDescriptor = std::unique_ptr<void, LocalFreeDeleter>;

// The descriptor that the SDDL text `sddl` describes.
errors::Result<SecurityDescriptor> securityFromSddl(const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return errors::Error("ConvertStringSecurityDescriptorToSecurityDescriptorW: " +
                         Win32Message(GetLastError()));
  }
  return SecurityDescriptor(descriptor);
}

// The string form of the process's own account (a SID), for access lists.
errors::Result<std::wstring> processAccount() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return errors::Error("OpenProcessToken: " + Win32Message(GetLastError()));
  }
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  bool ok = size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  DWORD code = GetLastError();
  CloseHandle(token);
  if (!ok) return errors::Error("GetTokenInformation: " + Win32Message(code));
  wchar_t* sid = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
    return errors::Error("ConvertSidToStringSidW: " + Win32Message(GetLastError()));
  }
  std::wstring text(sid);
  LocalFree(sid);
  return text;
}

// The descriptor for a file that only its owner may read (a mode without
// group or other bits): a protected DACL, so nothing is inherited from the
// folder, that gives full control to the process's own account, to the
// Administrators group and to LocalSystem, the account the service runs as
// (so the service can read a key that an administrator registered).
errors::Result<SecurityDescriptor> privateFileSecurity() {
  auto account = processAccount();
  if (!account.ok()) return account.error();
  std::wstring sddl = L"D:P(A;;FA;;;" + *account + L")(A;;FA;;;BA)(A;;FA;;;SY)";
  return securityFromSddl(sddl);
}

// Creates a new file for writing that only the owner, administrators and
// LocalSystem can open, and gives its C runtime descriptor. Its errors start
// with "open " like the other open failures.
errors::Result<int> createPrivateFile(const std::string& path) {
  auto descriptor = privateFileSecurity();
  if (!descriptor.ok()) return descriptor.error();
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor->get(), FALSE};
  HANDLE file = CreateFileW(Widen(path).c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return errors::Error("open " + path + ": " + Win32Message(GetLastError()));
  }
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(file);
    return SystemError("open", path, EMFILE);
  }
  return fd;
}

// The path as the file system resolves it: a mapped or substituted drive,
// or a symbolic link on the way, is replaced by what it stands for, so that
// other accounts (a service's) reach the same file. The path as given when it
// cannot be resolved.
std::wstring finalPath(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return path;
  std::wstring buffer(MAX_PATH, L'\0');
  DWORD n = 0;
  for (;;) {
    n = GetFinalPathNameByHandleW(file, buffer.data(), static_cast<DWORD>(buffer.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0 || n < buffer.size()) break;
    buffer.resize(n);
  }
  CloseHandle(file);
  if (n == 0) return path;
  buffer.resize(n);
  // "\\?\C:\dir" and "\\?\UNC\server\share" are given as "C:\dir" and "\\server\share".
  std::wstring_view result(buffer);
  if (result.substr(0, 8) == L"\\\\?\\UNC\\") return L"\\\\" + std::wstring(result.substr(8));
  if (result.substr(0, 4) == L"\\\\?\\") return std::wstring(result.substr(4));
  return buffer;
}

// The errno value that stands for a Win32 error of opening a file, so that
// open failures read as on the other platforms; 0 for the others.
int errnoForOpen(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    default:
      return 0;
  }
}

std::mutex& pauseMutex() {
  static std::mutex mutex;
  return mutex;
}

std::function<void(std::chrono::milliseconds)>& pauseOverride() {
  static std::function<void(std::chrono::milliseconds)> pause;
  return pause;
}

void pauseBeforeRetry(std::chrono::milliseconds delay) {
  std::function<void(std::chrono::milliseconds)> pause;
  {
    std::lock_guard lock(pauseMutex());
    pause = pauseOverride();
  }
  if (pause) {
    pause(delay);
  } else {
    std::this_thread::sleep_for(delay);
  }
}

// Renames `from` to `to` with POSIX semantics, replacing `to` even while it
// is open (where every handle to it shares deletion, as the agent's readers
// do). Returns 0, or the error; ERROR_NOT_SUPPORTED where the system or the
// file system has no such rename (before Windows 10 1607, FAT).
DWORD renamePosix(const std::wstring& from, const std::wstring& to) {
  // FileRenameInfoEx, which the headers declare only for a newer target
  // version than the agent's.
  constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
  HANDLE file = CreateFileW(from.c_str(), DELETE | SYNCHRONIZE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + to.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(to.size() * sizeof(wchar_t));
  std::copy(to.begin(), to.end(), info->FileName);
  info->FileName[to.size()] = L'\0';
  DWORD code = 0;
  if (!SetFileInformationByHandle(file, kFileRenameInfoEx, info,
                                  static_cast<DWORD>(buffer.size()))) {
    code = GetLastError();
  } else {
    FlushFileBuffers(file);
  }
  CloseHandle(file);
  if (code == ERROR_INVALID_PARAMETER || code == ERROR_INVALID_FUNCTION ||
      code == ERROR_NOT_SUPPORTED || code == ERROR_CALL_NOT_IMPLEMENTED) {
    return ERROR_NOT_SUPPORTED;
  }
  return code;
}

// Gives `from` the name `to`, replacing a file of that name. A classic
// replacement fails (access denied, sharing violation) while any process
// holds `to` open, and so does a POSIX one while a process holds it without
// delete sharing: a virus scanner, a backup or the indexer looking at a fresh
// file for a moment. Those two errors are retried for about five seconds
// before they count. Returns 0 or the last error.
DWORD moveReplacing(const std::string& from, const std::string& to) {
  using std::chrono::milliseconds;
  static constexpr milliseconds kPauses[] = {
      milliseconds(10),   milliseconds(20),  milliseconds(50),   milliseconds(100),
      milliseconds(200),  milliseconds(500), milliseconds(1000), milliseconds(1000),
      milliseconds(1000), milliseconds(1000)};
  std::wstring wideFrom = Widen(from), wideTo = Widen(to);
  for (std::size_t attempt = 0;; ++attempt) {
    DWORD code = renamePosix(wideFrom, wideTo);
    if (code == ERROR_NOT_SUPPORTED) {
      code = MoveFileExW(wideFrom.c_str(), wideTo.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
                 ? 0
                 : GetLastError();
    }
    if (code == 0) return 0;
    bool held = code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION;
    if (!held || attempt == std::size(kPauses)) return code;
    pauseBeforeRetry(kPauses[attempt]);
  }
}

// The access list of the agent's own directories: protected (nothing is
// inherited from the folder above, which ordinary users may be able to write),
// full control for LocalSystem, the Administrators and the process's own
// account, read for Users; files and folders created inside inherit it. With
// `administratorsOwn`, the Administrators group owns the directory rather
// than the account that creates it, so that the service (LocalSystem) takes a
// directory that an administrator's `register` made as its own.
errors::Result<SecurityDescriptor> agentDirectorySecurity(bool administratorsOwn) {
  auto account = processAccount();
  if (!account.ok()) return account.error();
  std::wstring sddl = std::wstring(administratorsOwn ? L"O:BA" : L"") +
                      L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + *account +
                      L")(A;OICI;FR;;;BU)";
  return securityFromSddl(sddl);
}

// Creates one directory with the agent's access list, owned by the
// Administrators where the process may name them owner (an elevated
// administrator, LocalSystem), else by its own account. Returns 0 or the error.
DWORD createAgentDirectory(const std::string& path, errors::Error& failure) {
  for (bool administratorsOwn : {true, false}) {
    auto security = agentDirectorySecurity(administratorsOwn);
    if (!security.ok()) {
      failure = security.error();
      return ERROR_INVALID_PARAMETER;
    }
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), security->get(), FALSE};
    if (CreateDirectoryW(Widen(path).c_str(), &attributes)) return 0;
    DWORD code = GetLastError();
    if (code != ERROR_INVALID_OWNER) return code;
  }
  return ERROR_INVALID_OWNER;
}

// Applies CheckDirectoryOwner to the owner that `path` has.
errors::Error checkDirectoryOwner(const std::string& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD code =
      GetNamedSecurityInfoW(Widen(path).c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                            nullptr, nullptr, nullptr, &descriptor);
  if (code != ERROR_SUCCESS) {
    return errors::Error("mkdir " + path + ": reading the owner: " + Win32Message(code));
  }
  SecurityDescriptor held(descriptor);
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(owner, &text)) {
    return errors::Error("mkdir " + path + ": reading the owner: " + Win32Message(GetLastError()));
  }
  std::string ownerText = Narrow(text);
  LocalFree(text);
  return CheckDirectoryOwner(path, ownerText);
}
#else
constexpr char kSeparator = '/';
bool IsSeparator(char c) { return c == '/'; }
#endif

std::mutex& OverrideMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& OverridePath() {
  static std::string path;
  return path;
}

void closeFd(int fd) {
#ifdef _WIN32
  ::_close(fd);
#else
  ::close(fd);
#endif
}

void removeFile(const std::string& path) {
#ifdef _WIN32
  ::_wunlink(Widen(path).c_str());
#else
  ::unlink(path.c_str());
#endif
}

}  // namespace

errors::Error SystemError(std::string_view op, std::string_view path, int code) {
  std::string reason = std::strerror(code);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
  std::string message(op);
  message += ' ';
  message += path;
  message += ": ";
  message += reason;
  return errors::Error(std::move(message));
}

#ifdef _WIN32
std::string FinalPath(const std::string& path) { return Narrow(finalPath(Widen(path))); }

errors::Error CheckDirectoryOwner(const std::string& path, const std::string& ownerSid) {
  if (ownerSid == "S-1-5-18" || ownerSid == "S-1-5-32-544") return {};
  auto account = processAccount();
  if (account.ok() && Narrow(*account) == ownerSid) return {};
  return errors::Error("mkdir " + path + ": the directory is owned by " + ownerSid +
                       ", not by SYSTEM, the Administrators or the agent's account");
}
#endif

void SetRetryPauseForTesting(std::function<void(std::chrono::milliseconds)> pause) {
#ifdef _WIN32
  std::lock_guard lock(pauseMutex());
  pauseOverride() = std::move(pause);
#else
  (void)pause;
#endif
}

void SetExecutablePathForTesting(std::string path) {
  std::lock_guard lock(OverrideMutex());
  OverridePath() = std::move(path);
}

errors::Result<std::string> ExecutablePath() {
  {
    std::lock_guard lock(OverrideMutex());
    if (!OverridePath().empty()) return OverridePath();
  }
#ifdef _WIN32
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return errors::Error("GetModuleFileNameW: " + Win32Message(GetLastError()));
    if (n < buffer.size()) {
      buffer.resize(n);
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  return Narrow(finalPath(buffer));
#else
  std::string path(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return SystemError("readlink", "/proc/self/exe", errno);
    if (static_cast<std::size_t>(n) < path.size()) {
      path.resize(static_cast<std::size_t>(n));
      return path;
    }
    path.resize(path.size() * 2);
  }
#endif
}

std::string DirName(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0 && !IsSeparator(path[end - 1])) --end;
  if (end == 0) return ".";
  std::size_t dir_end = end - 1;
  // Keep the separator of a root directory ("/", "C:\").
  bool root = dir_end == 0 || (dir_end == 2 && path[1] == ':');
  return std::string(path.substr(0, root ? end : dir_end));
}

std::string JoinPath(std::string_view directory, std::string_view name) {
  std::string out(directory);
  if (!out.empty() && !IsSeparator(out.back())) out += kSeparator;
  out += name;
  return out;
}

errors::Error CreateDirectories(const std::string& path, unsigned mode) {
#ifdef _WIN32
  struct _stat64 st {};
  if (::_wstat64(Widen(path).c_str(), &st) == 0) {
    if ((st.st_mode & _S_IFMT) == _S_IFDIR) return checkDirectoryOwner(path);
    return SystemError("mkdir", path, ENOTDIR);
  }
#else
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return SystemError("mkdir", path, ENOTDIR);
  }
#endif
  std::string parent = DirName(path);
#ifdef _WIN32
  // Windows has no permission bits: the new directories get the agent's
  // access list instead of the folder's. Parents that exist are not checked:
  // only the directory itself holds the agent's files.
  (void)mode;
  if (parent != path && parent != "." && !parent.empty() && !PathExists(parent)) {
    if (auto err = CreateDirectories(parent, mode)) return err;
  }
  errors::Error failure;
  if (DWORD code = createAgentDirectory(path, failure); code != 0) {
    if (failure) return failure;
    // Made by someone else meanwhile: judged as any existing directory.
    if (code == ERROR_ALREADY_EXISTS) return checkDirectoryOwner(path);
    int error = errnoForOpen(code);
    if (error != 0) return SystemError("mkdir", path, error);
    return errors::Error("mkdir " + path + ": " + Win32Message(code));
  }
#else
  if (parent != path && parent != "." && !parent.empty()) {
    if (auto err = CreateDirectories(parent, mode)) return err;
  }
  int rc = ::mkdir(path.c_str(), static_cast<mode_t>(mode));
  if (rc != 0 && errno != EEXIST) return SystemError("mkdir", path, errno);
#endif
  return {};
}

errors::Result<int> OpenForReading(const std::string& path) {
#ifdef _WIN32
  HANDLE file = CreateFileW(Widen(path).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    int error = errnoForOpen(code);
    if (error != 0) return SystemError("open", path, error);
    return errors::Error("open " + path + ": " + Win32Message(code));
  }
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(file);
    return SystemError("open", path, EMFILE);
  }
#else
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SystemError("open", path, errno);
#endif
  return fd;
}

errors::Result<std::string> ReadFile(const std::string& path) {
  auto opened = OpenForReading(path);
  if (!opened.ok()) return opened.error();
  int fd = *opened;
  std::string data;
  char buffer[8192];
  for (;;) {
#ifdef _WIN32
    int n = ::_read(fd, buffer, sizeof buffer);
#else
    ssize_t n = ::read(fd, buffer, sizeof buffer);
#endif
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      closeFd(fd);
      return SystemError("read", path, code);
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  closeFd(fd);
  return data;
}

errors::Error ReplaceFile(const std::string& path, std::string_view data, unsigned mode) {
  std::string temp = path + ".tmp";
#ifdef _WIN32
  // A leftover from a crash is removed (made writable first, as a read-only
  // file cannot be deleted): reopening it would keep its old permissions.
  ::_wchmod(Widen(temp).c_str(), _S_IREAD | _S_IWRITE);
  DeleteFileW(Widen(temp).c_str());
  // Read-only (mode without the owner's write bit) is applied after the
  // rename: a read-only file could not replace an existing one.
  int fd = -1;
  if ((mode & 077) == 0) {
    // The rename keeps the temporary file's security descriptor.
    auto created = createPrivateFile(temp);
    if (!created.ok()) return created.error();
    fd = *created;
  } else {
    fd = ::_wopen(Widen(temp).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                  _S_IREAD | _S_IWRITE);
  }
#else
  // A leftover temporary file from a crash may carry other bits; start anew.
  ::unlink(temp.c_str());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
#endif
  if (fd < 0) return SystemError("open", temp, errno);
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
#ifdef _WIN32
    int n = ::_write(fd, p, static_cast<unsigned>(left < (1U << 30) ? left : (1U << 30)));
#else
    ssize_t n = ::write(fd, p, left);
#endif
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int code = n < 0 ? errno : EIO;
      closeFd(fd);
      removeFile(temp);
      return SystemError("write", temp, code);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
#ifdef _WIN32
  if (::_commit(fd) != 0) {
    int code = errno;
    closeFd(fd);
    removeFile(temp);
    return SystemError("sync", temp, code);
  }
  closeFd(fd);
  // A read-only file cannot be replaced; it gets its bits anew below.
  ::_wchmod(Widen(path).c_str(), _S_IREAD | _S_IWRITE);
  if (DWORD code = moveReplacing(temp, path); code != 0) {
    removeFile(temp);
    return errors::Error("rename " + temp + " " + path + ": " + Win32Message(code));
  }
  if ((mode & 0200) == 0) ::_wchmod(Widen(path).c_str(), _S_IREAD);
#else
  if (::fsync(fd) != 0) {
    int code = errno;
    closeFd(fd);
    removeFile(temp);
    return SystemError("sync", temp, code);
  }
  closeFd(fd);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int code = errno;
    removeFile(temp);
    return SystemError("rename", temp, code);
  }
#endif
  return {};
}

errors::Error RenameFile(const std::string& from, const std::string& to) {
#ifdef _WIN32
  // A read-only file cannot be replaced.
  ::_wchmod(Widen(to).c_str(), _S_IREAD | _S_IWRITE);
  if (DWORD code = moveReplacing(from, to); code != 0) {
    return errors::Error("rename " + from + " " + to + ": " + Win32Message(code));
  }
#else
  if (::rename(from.c_str(), to.c_str()) != 0) return SystemError("rename", from, errno);
#endif
  return {};
}

errors::Error RemoveFile(const std::string& path) {
#ifdef _WIN32
  ::_wchmod(Widen(path).c_str(), _S_IREAD | _S_IWRITE);
  int rc = ::_wunlink(Widen(path).c_str());
#else
  int rc = ::unlink(path.c_str());
#endif
  if (rc != 0 && errno != ENOENT) return SystemError("remove", path, errno);
  return {};
}

bool PathExists(const std::string& path) {
#ifdef _WIN32
  struct _stat64 st {};
  return ::_wstat64(Widen(path).c_str(), &st) == 0;
#else
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
#endif
}

}  // namespace vantorel::platform
