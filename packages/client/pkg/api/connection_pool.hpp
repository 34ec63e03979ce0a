#pragma once

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "packages/client/pkg/api/handle_state.hpp"
#include "packages/client/pkg/api/http.hpp"

namespace vantorel::api {

// Connection caches kept for reuse, each a multi handle with the connections
// it holds open, and a share of DNS and TLS session caches between them. A
// cache serves one task at a time. Connection caches are not shared because
// libcurl does not support that between concurrent threads.
//
// Each request runs on an easy handle of its own (NewTransfer) added to the
// cache's multi handle: libcurl 7.88 keeps a pointer into the previous
// request's freed header store in a reused easy handle, which a reply whose
// first field line is folded writes through.
class HttpClient::Connections {
 public:
  struct Handle {
    CURLM* multi = nullptr;
    std::unique_ptr<HandleState> state;
  };

  struct EasyCleanup {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
  };
  using Easy = std::unique_ptr<CURL, EasyCleanup>;

  explicit Connections(std::chrono::milliseconds idleTimeout);

  ~Connections();

  // At most 100 idle connections in all: each pooled handle keeps its share.
  long MaxConnectsPerHandle() const { return std::max<long>(1, 100 / long(maxIdleHandles_)); }

  // A connection cache for one exchange; none when none can be made.
  std::optional<Handle> Acquire();

  // A fresh easy handle for one request, with the shared caches and an empty
  // cookie engine; null when none can be made.
  Easy NewTransfer() const;

  void Release(Handle handle);

 private:
  struct Idle {
    Handle handle;
    std::chrono::steady_clock::time_point since;
  };

  static void close(Handle& handle);

  // Closes handles (and so their connections) that sat idle too long.
  void dropExpired();

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user);
  static void unlock(CURL*, curl_lock_data data, void* user);

  std::chrono::milliseconds idleTimeout_;
  std::size_t maxIdleHandles_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks_;
  std::mutex mutex_;
  std::vector<Idle> idle_;  // oldest first
};

}  // namespace vantorel::api
