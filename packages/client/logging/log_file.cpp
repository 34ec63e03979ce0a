#include "packages/client/logging/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#ifdef _WIN32
#include <io.h>
#include <windows.h>

#include "packages/client/platform/windows_text.hpp"
#else
#include <unistd.h>
#endif

#include "packages/client/platform/files.hpp"

namespace vantorel::logging {
namespace {

#ifdef _WIN32
int openAppending(const std::string& path) {
  // The path is UTF-8; the narrow C runtime call would read it in the ANSI code page.
  return ::_wopen(platform::Widen(path).c_str(),
                  _O_RDWR | _O_CREAT | _O_APPEND | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

void closeFile(int fd) { ::_close(fd); }

std::uint64_t sizeOf(int fd) {
  struct _stat64 status {};
  return ::_fstat64(fd, &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    int n = ::_write(fd, data.data(), static_cast<unsigned>(data.size()));
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Renames `from` to `to`, replacing `to`. `missing` tells a `from` that does
// not exist.
errors::Error moveFile(const std::string& from, const std::string& to, bool& missing) {
  if (MoveFileExW(platform::Widen(from).c_str(), platform::Widen(to).c_str(),
                  MOVEFILE_REPLACE_EXISTING)) {
    return {};
  }
  DWORD code = GetLastError();
  missing = code == ERROR_FILE_NOT_FOUND;
  return errors::Error("rename " + from + " " + to + ": " + platform::Win32Message(code));
}
#else
int openAppending(const std::string& path) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
}

void closeFile(int fd) { ::close(fd); }

std::uint64_t sizeOf(int fd) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

errors::Error moveFile(const std::string& from, const std::string& to, bool& missing) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  int code = errno;
  missing = code == ENOENT;
  return platform::SystemError("rename", from + " " + to, code);
}
#endif

}  // namespace

errors::Result<std::shared_ptr<LogFile>> LogFile::Open(std::string path, Limits limits) {
  int fd = openAppending(path);
  if (fd < 0) return platform::SystemError("open", path, errno);
  limits.Keep = std::max(limits.Keep, 1);
  return std::shared_ptr<LogFile>(new LogFile(std::move(path), limits, fd));
}

LogFile::LogFile(std::string path, Limits limits, int fd)
    : path_(std::move(path)),
      limits_(limits),
      fd_(fd),
      size_(sizeOf(fd)),
      rotateAt_(limits.MaxBytes) {}

LogFile::~LogFile() {
  if (fd_ >= 0) closeFile(fd_);
}

std::string LogFile::numbered(int n) const { return path_ + "." + std::to_string(n); }

void LogFile::Write(std::string_view line) {
  if (size_ > 0 && size_ + line.size() > rotateAt_) rotate();
  if (fd_ < 0) {
    // A reopening failed: try again for this line.
    fd_ = openAppending(path_);
    if (fd_ < 0) return;
    size_ = sizeOf(fd_);
  }
  writeAll(fd_, line);
  size_ += line.size();
}

// Moves the older files one number up (the oldest is replaced) and the live
// file to ".1", stopping at the first failure: a file is only replaced by the
// one before it after it has moved on itself, so a failure loses nothing.
errors::Error LogFile::shiftFiles() {
  for (int n = limits_.Keep - 1; n >= 1; --n) {
    bool missing = false;
    errors::Error err = moveFile(numbered(n), numbered(n + 1), missing);
    if (err && !missing) return err;
  }
  bool missing = false;
  return moveFile(path_, numbered(1), missing);
}

void LogFile::rotate() {
  errors::Error err;
#ifdef _WIN32
  // Windows renames no file that is open without delete sharing: close it
  // first, then reopen the name, which is a fresh file when the rename
  // succeeded and the old one, appended to, when it failed.
  closeFile(fd_);
  err = shiftFiles();
  fd_ = openAppending(path_);
  if (fd_ < 0 && !err) {
    err = platform::SystemError("open", path_, errno);
    bool missing = false;
    if (!moveFile(numbered(1), path_, missing)) fd_ = openAppending(path_);
  }
#else
  // The open file is renamed and written to until the fresh one is open, so
  // a failure at any step leaves a file to write to.
  err = shiftFiles();
  if (!err) {
    int fresh = openAppending(path_);
    if (fresh < 0) {
      err = platform::SystemError("open", path_, errno);
      bool missing = false;
      moveFile(numbered(1), path_, missing);
    } else {
      closeFile(fd_);
      fd_ = fresh;
    }
  }
#endif
  size_ = fd_ >= 0 ? sizeOf(fd_) : 0;
  if (!err) {
    rotateAt_ = limits_.MaxBytes;
    failing_ = false;
    return;
  }
  rotateAt_ = size_ + std::max<std::uint64_t>(limits_.MaxBytes / 16, 1);
  if (!failing_ && fd_ >= 0) {
    failing_ = true;
    std::string note = PlainLine("failed to rotate the log file: " + err.Message());
    writeAll(fd_, note);
    size_ += note.size();
  }
}

}  // namespace vantorel::logging
