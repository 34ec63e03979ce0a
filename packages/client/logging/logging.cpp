#include "packages/client/logging/logging.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <utility>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "packages/client/logging/printable.hpp"

namespace vantorel::logging {
namespace {

std::mutex& OutputMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<Output>& CurrentOutput() {
  static std::shared_ptr<Output> output = std::make_shared<FdOutput>(2);
  return output;
}

// Appends "YYYY/MM/DD hh:mm:ss " in local time. The text is kept per thread
// for the current second: busy servers log many lines within one.
void AppendTimestamp(std::string& out) {
  thread_local std::time_t cachedSecond = -1;
  thread_local char cached[64];
  thread_local int cachedSize = 0;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    cachedSize =
        std::snprintf(cached, sizeof cached, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    cachedSecond = now;
  }
  out.append(cached, static_cast<std::size_t>(cachedSize));
}

// The line being written on this thread. It keeps its capacity between lines
// so that logging a request allocates nothing, unless a line was very long.
std::string& LineBuffer() {
  thread_local std::string line;
  constexpr std::size_t kKeptCapacity = 64 * 1024;
  if (line.capacity() > kKeptCapacity) std::string().swap(line);
  line.clear();
  return line;
}

void WriteBuffered(std::string& line) {
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(OutputMutex());
  CurrentOutput()->Write(line);
}

void WriteLine(std::string_view message) {
  std::string& line = LineBuffer();
  AppendTimestamp(line);
  line += message;
  WriteBuffered(line);
}

// Decodes one UTF-8 sequence at text[i]; returns the code point and its
// length, or -1 and 1 for a byte that does not start a valid sequence.
std::pair<long, std::size_t> DecodeRune(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b0 = byte(i);
  std::size_t length = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (b0 < 0x80) return {b0, 1};
  if (length == 0 || b0 > 0xF4 || i + length > text.size()) return {-1, 1};
  long rune = b0 & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    rune = (rune << 6) | (b & 0x3F);
  }
  static constexpr long kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (rune < kMin[length] || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return {-1, 1};
  return {rune, length};
}

bool NeedsQuoting(std::string_view text) {
  if (text.empty()) return true;
  for (std::size_t i = 0; i < text.size();) {
    auto [rune, length] = DecodeRune(text, i);
    if (rune < 0) return true;
    if (rune == ' ' || rune == '=' || rune == '"' || !IsPrintable(static_cast<char32_t>(rune))) {
      return true;
    }
    i += length;
  }
  return false;
}

void AppendHex(std::string& out, const char* prefix, unsigned long value, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += prefix;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xF];
}

const char* LevelWord(Level level) {
  switch (level) {
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

}  // namespace

void FdOutput::Write(std::string_view line) {
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
#ifdef _WIN32
    int n = _write(fd_, data, static_cast<unsigned>(left));
#else
    ssize_t n = ::write(fd_, data, left);
#endif
    if (n <= 0) return;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::shared_ptr<Output> SetOutput(std::shared_ptr<Output> output) {
  std::lock_guard lock(OutputMutex());
  return std::exchange(CurrentOutput(), std::move(output));
}

void Print(std::string_view message) { WriteLine(message); }

std::string PlainLine(std::string_view message) {
  std::string line;
  AppendTimestamp(line);
  line += message;
  if (line.back() != '\n') line += '\n';
  return line;
}

void Fatal(std::string_view message) {
  WriteLine(message);
  std::_Exit(1);
}

namespace {

void AppendQuoted(std::string& out, std::string_view text) {
  if (!NeedsQuoting(text)) {
    out += text;
    return;
  }
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    auto [rune, length] = DecodeRune(text, i);
    if (rune < 0) {
      AppendHex(out, "\\x", static_cast<unsigned char>(text[i]), 2);
    } else if (rune == '"' || rune == '\\') {
      out += '\\';
      out += static_cast<char>(rune);
    } else if (rune == '\n') {
      out += "\\n";
    } else if (rune == '\r') {
      out += "\\r";
    } else if (rune == '\t') {
      out += "\\t";
    } else if (IsPrintable(static_cast<char32_t>(rune))) {
      out.append(text.substr(i, length));
    } else if (rune < 0x80) {
      AppendHex(out, "\\x", static_cast<unsigned long>(rune), 2);
    } else if (rune <= 0xFFFF) {
      AppendHex(out, "\\u", static_cast<unsigned long>(rune), 4);
    } else {
      AppendHex(out, "\\U", static_cast<unsigned long>(rune), 8);
    }
    i += length;
  }
  out += '"';
}

void AppendRecord(std::string& out, Level level, std::string_view message,
                  std::initializer_list<Attr> attrs) {
  out += LevelWord(level);
  out += ' ';
  out += message;
  for (const Attr& attr : attrs) {
    out += ' ';
    AppendQuoted(out, attr.key);
    out += '=';
    AppendQuoted(out, attr.value);
  }
}

}  // namespace

std::string QuoteIfNeeded(std::string_view text) {
  std::string out;
  AppendQuoted(out, text);
  return out;
}

std::string FormatRecord(Level level, std::string_view message, std::initializer_list<Attr> attrs) {
  std::string out;
  AppendRecord(out, level, message, attrs);
  return out;
}

void Log(Level level, std::string_view message, std::initializer_list<Attr> attrs) {
  std::string& line = LineBuffer();
  AppendTimestamp(line);
  AppendRecord(line, level, message, attrs);
  WriteBuffered(line);
}

}  // namespace vantorel::logging
