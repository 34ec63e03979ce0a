#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "packages/client/errors/errors.hpp"

namespace vantorel::logging {

// Where the loggers' lines go. Write receives one whole line per call.
class Output {
 public:
  virtual ~Output() = default;
  virtual void Write(std::string_view line) = 0;
};

// An Output over a file descriptor, written with one write per line.
class FdOutput final : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  void Write(std::string_view line) override;

 private:
  int fd_;
};

// Directs both loggers to `output` (standard error until this is called).
// Returns the previous output.
std::shared_ptr<Output> SetOutput(std::shared_ptr<Output> output);

// Plain logger: "YYYY/MM/DD hh:mm:ss message\n" in local time, the line feed
// added when the message lacks one.
void Print(std::string_view message);
// The plain logger's line for `message`, as Print writes it; for an Output
// that adds a line of its own.
std::string PlainLine(std::string_view message);
// A plain line, then the process ends at once with status 1; no clean-ups.
[[noreturn]] void Fatal(std::string_view message);

// One key=value attribute of a structured line, with its value already in
// text form.
struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, const errors::Error& e) : key(k), value(e.Message()) {}
  Attr(std::string_view k, std::int64_t v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, std::uint64_t v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, int v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, unsigned v) : key(k), value(std::to_string(v)) {}

  std::string key;
  std::string value;
};

enum class Level { kInfo, kWarn, kError };

// Structured logger: the plain line's date and time, the level word, the
// message, then " key=value" per attribute, quoted where needed.
void Log(Level level, std::string_view message, std::initializer_list<Attr> attrs = {});
inline void Info(std::string_view message, std::initializer_list<Attr> attrs = {}) {
  Log(Level::kInfo, message, attrs);
}
inline void Warn(std::string_view message, std::initializer_list<Attr> attrs = {}) {
  Log(Level::kWarn, message, attrs);
}
inline void Error(std::string_view message, std::initializer_list<Attr> attrs = {}) {
  Log(Level::kError, message, attrs);
}

// The text of a structured line after its date and time, without line feed:
// "INFO message key=value".
std::string FormatRecord(Level level, std::string_view message, std::initializer_list<Attr> attrs);
// A key or value as it stands in a structured line: bare, or quoted and
// escaped when it is empty or holds anything that would make it ambiguous.
std::string QuoteIfNeeded(std::string_view text);

}  // namespace vantorel::logging
