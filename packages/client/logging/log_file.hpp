#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "packages/client/errors/errors.hpp"
#include "packages/client/logging/logging.hpp"

namespace vantorel::logging {

// An Output that appends lines to a file and keeps the file from growing
// without bound. When a line would take the file past `MaxBytes`, the file is
// renamed to "<path>.1" (the older ones shift to ".2" and on up to ".<Keep>",
// and the oldest is removed) and a fresh file takes its name. The switch
// happens in Write, before a whole line, and Write is only called under the
// loggers' lock, so every line lands whole and once, in one file or the
// other. When a rename fails (on Windows, a file that another program holds
// open), the lines go on into the current file, one note of the failure
// among them, and the rotation is tried again once another sixteenth of the
// limit has been written.
class LogFile final : public Output {
 public:
  struct Limits {
    std::uint64_t MaxBytes = 64ull * 1024 * 1024;
    int Keep = 3;  // renamed files kept beside the live one, at least 1
  };

  // Opens `path` for reading and appending, created when missing (mode 0666
  // less the process's file-creation mask); never truncates it. Errors read
  // "open <path>: <reason>".
  static errors::Result<std::shared_ptr<LogFile>> Open(std::string path, Limits limits);
  static errors::Result<std::shared_ptr<LogFile>> Open(std::string path) {
    return Open(std::move(path), Limits{});
  }

  ~LogFile() override;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  void Write(std::string_view line) override;

 private:
  LogFile(std::string path, Limits limits, int fd);
  void rotate();
  errors::Error shiftFiles();
  std::string numbered(int n) const;

  std::string path_;
  Limits limits_;
  int fd_;
  std::uint64_t size_ = 0;
  std::uint64_t rotateAt_;  // the size past which the next line rotates first
  bool failing_ = false;    // the last rotation failed and its note was written
};

}  // namespace vantorel::logging
