#include "packages/client/pkg/api/cookie_jar.hpp"

namespace vantorel::api {

CookieJar::Lines CookieJar::Load(CURL* handle) {
  Lines snapshot;
  {
    std::lock_guard lock(mutex_);
    snapshot = cookies_;
  }
  curl_easy_setopt(handle, CURLOPT_COOKIELIST, "ALL");
  for (const auto& [key, line] : snapshot)
    curl_easy_setopt(handle, CURLOPT_COOKIELIST, line.c_str());
  return snapshot;
}

void CookieJar::Save(CURL* handle, const Lines& before) {
  curl_slist* list = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_COOKIELIST, &list) != CURLE_OK) return;
  Lines after;
  for (curl_slist* item = list; item != nullptr; item = item->next) {
    after.emplace(keyOf(item->data), item->data);
  }
  curl_slist_free_all(list);
  std::lock_guard lock(mutex_);
  for (const auto& [key, line] : after) {
    auto old = before.find(key);
    if (old == before.end() || old->second != line) cookies_[key] = line;
  }
  for (const auto& [key, line] : before) {
    if (after.find(key) == after.end()) cookies_.erase(key);
  }
}

// Cookie lines are tab-separated: domain, subdomains, path, secure, expiry,
// name, value.
std::string CookieJar::keyOf(std::string_view line) {
  std::string key;
  std::size_t field = 0;
  std::size_t start = 0;
  while (start <= line.size()) {
    std::size_t end = line.find('\t', start);
    if (end == std::string_view::npos) end = line.size();
    if (field == 0 || field == 2 || field == 5) {
      key.append(line.substr(start, end - start));
      key.push_back('\t');
    }
    ++field;
    start = end + 1;
  }
  return key;
}

}  // namespace vantorel::api
