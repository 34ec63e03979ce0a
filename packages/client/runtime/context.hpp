#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "packages/client/errors/errors.hpp"

namespace vantorel::runtime {

class Context;
using ContextPtr = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;

// A cancellation context. Cancelling one cancels every context derived from
// it. Cancel is idempotent and safe from any task; Done() may be polled from
// any task, and OnCancel lets a waiter be woken when cancellation happens.
class Context : public std::enable_shared_from_this<Context> {
 public:
  // Registration of a cancel callback; unregisters when destroyed. Once the
  // subscription has ended, its callback is not running and never runs, so
  // the callback may refer to state that the subscriber owns. Ending it from
  // another task while the callback runs waits for the callback to return;
  // ending it from within its own callback does not wait.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(std::weak_ptr<Context> ctx, std::uint64_t id) : ctx_(std::move(ctx)), id_(id) {}
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();

   private:
    void reset();
    std::weak_ptr<Context> ctx_;
    std::uint64_t id_ = 0;
  };

  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  bool Done() const;
  // Canceled() once done, else no error.
  errors::Error Err() const;
  // Blocks the calling task until the context is cancelled.
  void Wait() const;
  // Runs `callback` once when the context is cancelled (at once, in this
  // task, if it already is). The callback must not block; since ending the
  // subscription waits for it, a task must not end it while holding a lock
  // that the callback takes.
  [[nodiscard]] Subscription OnCancel(std::function<void()> callback);

 private:
  friend std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
  void cancel();
  void unsubscribe(std::uint64_t id);

  mutable std::mutex mutex_;
  mutable std::condition_variable_any doneCv_;
  bool done_ = false;
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks_;
  // The callback that cancel() runs at this moment (0: none), and its task.
  std::uint64_t runningId_ = 0;
  std::thread::id runningTask_;
  std::condition_variable_any callbackDoneCv_;
  Subscription parentLink_;
};

// The empty root context: never cancelled.
ContextPtr Background();

// A cancellable child of `parent`: done when the returned cancel function is
// called or when `parent` is done.
std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);

}  // namespace vantorel::runtime
