#include "packages/client/runtime/clock.hpp"

#include <iterator>

namespace vantorel::runtime {
namespace {

class SteadyClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }

  bool SleepUntil(const ContextPtr& ctx, TimePoint deadline) override {
    std::mutex mutex;
    std::condition_variable cv;
    bool cancelled = false;
    // Declared before `lock`, so it ends after the lock is released: ending
    // it waits for a wake-up already running, which takes that lock.
    Context::Subscription sub;
    if (ctx) {
      sub = ctx->OnCancel([&] {
        std::lock_guard lock(mutex);
        cancelled = true;
        cv.notify_all();
      });
    }
    std::unique_lock lock(mutex);
    cv.wait_until(lock, deadline, [&] { return cancelled; });
    return !cancelled;
  }
};

}  // namespace

Clock& SystemClock() {
  static SteadyClock clock;
  return clock;
}

bool Sleep(const ContextPtr& ctx, Clock::Duration duration, Clock& clock) {
  return clock.SleepUntil(ctx, clock.Now() + duration);
}

Clock::TimePoint ManualClock::Now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

bool ManualClock::SleepUntil(const ContextPtr& ctx, TimePoint deadline) {
  bool cancelled = false;
  // Ends after `lock` is released (see SteadyClock).
  Context::Subscription sub;
  if (ctx) {
    sub = ctx->OnCancel([this, &cancelled] {
      std::lock_guard lock(mutex_);
      cancelled = true;
      cv_.notify_all();
    });
  }
  std::unique_lock lock(mutex_);
  auto entry = deadlines_.insert(deadline);
  cv_.notify_all();
  cv_.wait(lock, [&] { return cancelled || now_ >= deadline; });
  deadlines_.erase(entry);
  return !cancelled;
}

void ManualClock::Advance(Duration by) {
  std::lock_guard lock(mutex_);
  now_ += by;
  cv_.notify_all();
}

void ManualClock::WaitForSleepers(int count) {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] {
    auto ahead = std::distance(deadlines_.upper_bound(now_), deadlines_.end());
    return ahead >= count;
  });
}

void ManualClock::WaitForSleeperUntil(TimePoint deadline) {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return deadlines_.contains(deadline); });
}

}  // namespace vantorel::runtime
