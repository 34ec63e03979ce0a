#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace vantorel::servicehost {

// An unbuffered channel between two tasks: Send blocks until a receiver has
// taken the value. Close wakes every waiter; after it, Send returns false and
// Receive returns nothing.
template <typename T>
class Channel {
 public:
  bool Send(T value) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return closed_ || !slot_; });
    if (closed_) return false;
    slot_ = std::move(value);
    std::uint64_t ticket = ++sent_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return closed_ || taken_ >= ticket; });
    return taken_ >= ticket;
  }

  std::optional<T> Receive() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return closed_ || slot_.has_value(); });
    if (!slot_) return std::nullopt;
    std::optional<T> value = std::exchange(slot_, std::nullopt);
    ++taken_;
    cv_.notify_all();
    return value;
  }

  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<T> slot_;
  std::uint64_t sent_ = 0;
  std::uint64_t taken_ = 0;
  bool closed_ = false;
};

}  // namespace vantorel::servicehost
