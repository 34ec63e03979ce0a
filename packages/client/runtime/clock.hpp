#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "packages/client/runtime/context.hpp"

namespace vantorel::runtime {

// A monotonic clock that tasks sleep on. The system clock waits for real;
// ManualClock lets tests move time forward by hand, so schedules of seconds
// or days run in milliseconds.
class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Blocks until Now() >= deadline or ctx is done (a null ctx never is).
  // Returns true when the deadline was reached, false on cancellation.
  virtual bool SleepUntil(const ContextPtr& ctx, TimePoint deadline) = 0;
};

// The process's steady clock.
Clock& SystemClock();

// Sleeps for `duration` on `clock` unless `ctx` is cancelled first.
// Returns true when the full duration passed.
bool Sleep(const ContextPtr& ctx, Clock::Duration duration, Clock& clock = SystemClock());

// A clock that only moves when Advance is called. Safe from any task.
class ManualClock final : public Clock {
 public:
  TimePoint Now() const override;
  bool SleepUntil(const ContextPtr& ctx, TimePoint deadline) override;

  void Advance(Duration by);
  // Blocks until at least `count` tasks are sleeping on this clock towards a
  // deadline still ahead, so that a test advances time exactly when its tasks
  // are waiting.
  void WaitForSleepers(int count);
  // Blocks until a task is sleeping on this clock towards exactly `deadline`: a
  // test that knows a task's deadline waits for that task, not for any other
  // that happens to sleep.
  void WaitForSleeperUntil(TimePoint deadline);

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  TimePoint now_{};
  std::multiset<TimePoint> deadlines_;  // of the tasks sleeping now
};

}  // namespace vantorel::runtime
