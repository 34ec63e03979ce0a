#include "packages/client/http/date.hpp"

#include <algorithm>
#include <cstdio>

namespace vantorel::http {
namespace {

// Writes the value into `text`, returns its length.
std::size_t formatDate(std::time_t time, char (&text)[40]) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &time);
#else
  gmtime_r(&time, &tm);
#endif
  int size = std::snprintf(text, sizeof(text), "%s, %02d %s %04d %02d:%02d:%02d GMT",
                           kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900,
                           tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (size < 0) return 0;
  return std::min(static_cast<std::size_t>(size), sizeof(text) - 1);
}

}  // namespace

std::string FormatDate(std::time_t time) {
  char text[40];
  std::size_t size = formatDate(time, text);
  return std::string(text, size);
}

std::string_view DateNow() {
  thread_local std::time_t second = -1;
  thread_local char text[40];
  thread_local std::size_t size = 0;
  std::time_t now = std::time(nullptr);
  if (now != second) {
    size = formatDate(now, text);
    second = now;
  }
  return std::string_view(text, size);
}

}  // namespace vantorel::http
