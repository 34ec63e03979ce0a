#include "packages/client/platform/files.hpp"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "packages/client/platform/windows_text.hpp"

#ifdef _WIN32
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
// clang-format off
#include <windows.h>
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

// The descriptor for a file that only its owner may read (a mode without
// group or other bits): a protected DACL, so nothing is inherited from the
// folder, that gives full control to the process's own account, to the
// Administrators group and to LocalSystem, the account the service runs as
// (so the service can read a key that an administrator registered).
errors::Result<SecurityDescriptor> privateFileSecurity() {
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
  std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(sid) + L")(A;;FA;;;BA)(A;;FA;;;SY)";
  LocalFree(sid);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return errors::Error("ConvertStringSecurityDescriptorToSecurityDescriptorW: " +
                         Win32Message(GetLastError()));
  }
  return SecurityDescriptor(descriptor);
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
  return Narrow(buffer);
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
    if ((st.st_mode & _S_IFMT) == _S_IFDIR) return {};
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
  if (parent != path && parent != "." && !parent.empty()) {
    if (auto err = CreateDirectories(parent, mode)) return err;
  }
#ifdef _WIN32
  (void)mode;  // Windows has no permission bits; the directory inherits its ACL.
  int rc = ::_wmkdir(Widen(path).c_str());
#else
  int rc = ::mkdir(path.c_str(), static_cast<mode_t>(mode));
#endif
  if (rc != 0 && errno != EEXIST) return SystemError("mkdir", path, errno);
  return {};
}

errors::Result<std::string> ReadFile(const std::string& path) {
#ifdef _WIN32
  int fd = ::_wopen(Widen(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
#else
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
#endif
  if (fd < 0) return SystemError("open", path, errno);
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
  if (!MoveFileExW(Widen(temp).c_str(), Widen(path).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD code = GetLastError();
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
  if (!MoveFileExW(Widen(from).c_str(), Widen(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return errors::Error("rename " + from + " " + to + ": " + Win32Message(GetLastError()));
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
