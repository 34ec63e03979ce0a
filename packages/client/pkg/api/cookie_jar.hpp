#pragma once

#include <curl/curl.h>

#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace vantorel::api {

// The HTTP client's cookies. Each exchange loads them into its handle's own
// cookie engine and afterwards writes back what changed (cookies set, replaced
// or removed by the replies), so that overlapping exchanges do not undo each
// other's changes. Safe to use from several tasks at once.
class CookieJar {
 public:
  using Lines = std::map<std::string, std::string>;  // key: domain, path, name

  // Puts the jar's cookies (and only those) into `handle`; returns them.
  Lines Load(CURL* handle);
  // Takes what `handle` holds after an exchange, against what Load gave it.
  void Save(CURL* handle, const Lines& before);

 private:
  static std::string keyOf(std::string_view line);

  std::mutex mutex_;
  Lines cookies_;
};

}  // namespace vantorel::api
