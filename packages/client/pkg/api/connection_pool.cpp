#include "packages/client/pkg/api/connection_pool.hpp"

#include <algorithm>
#include <thread>
#include <utility>

namespace vantorel::api {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

HttpClient::Connections::Connections(std::chrono::milliseconds idleTimeout)
    : idleTimeout_(idleTimeout),
      maxIdleHandles_(std::max(1u, std::thread::hardware_concurrency()) + 1) {
  share_ = curl_share_init();
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lock);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlock);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpClient::Connections::~Connections() {
  for (Idle& idle : idle_) close(idle.handle);
  curl_share_cleanup(share_);
}

std::optional<HttpClient::Connections::Handle> HttpClient::Connections::Acquire() {
  {
    std::lock_guard lock(mutex_);
    dropExpired();
    if (!idle_.empty()) {
      Handle handle = std::move(idle_.back().handle);
      idle_.pop_back();
      return handle;
    }
  }
  Handle handle{curl_multi_init(), std::make_unique<HandleState>()};
  if (handle.multi == nullptr) return std::nullopt;
  curl_multi_setopt(handle.multi, CURLMOPT_MAXCONNECTS, MaxConnectsPerHandle());
  return handle;
}

HttpClient::Connections::Easy HttpClient::Connections::NewTransfer() const {
  Easy easy(curl_easy_init());
  if (easy == nullptr) return easy;
  curl_easy_setopt(easy.get(), CURLOPT_SHARE, share_);
  curl_easy_setopt(easy.get(), CURLOPT_COOKIEFILE, "");  // in-memory cookie engine
  return easy;
}

void HttpClient::Connections::Release(Handle handle) {
  std::lock_guard lock(mutex_);
  idle_.push_back(Idle{std::move(handle), Clock::now()});
  dropExpired();
  while (idle_.size() > maxIdleHandles_) {
    close(idle_.front().handle);
    idle_.erase(idle_.begin());
  }
}

void HttpClient::Connections::close(Handle& handle) {
  curl_multi_cleanup(handle.multi);  // before its state, which its connections point at
  handle.state.reset();
}

void HttpClient::Connections::dropExpired() {
  Clock::time_point now = Clock::now();
  auto expired = [&](Idle& idle) {
    if (now - idle.since < idleTimeout_) return false;
    close(idle.handle);
    return true;
  };
  idle_.erase(std::remove_if(idle_.begin(), idle_.end(), expired), idle_.end());
}

void HttpClient::Connections::lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Connections*>(user)->shareLocks_[static_cast<std::size_t>(data)].lock();
}

void HttpClient::Connections::unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<Connections*>(user)->shareLocks_[static_cast<std::size_t>(data)].unlock();
}

}  // namespace vantorel::api
