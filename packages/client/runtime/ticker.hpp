#pragma once

#include "packages/client/runtime/clock.hpp"

namespace vantorel::runtime {

// A periodic timer on a fixed grid counted from its construction. At most one
// tick is held pending: when the owner waits late, it gets one tick at once,
// the other ticks that fell due meanwhile are dropped, and the schedule is not
// shifted. Used by one task at a time.
class Ticker {
 public:
  enum class Event { kTick, kCancelled };

  Ticker(Clock::Duration period, Clock& clock = SystemClock());

  // Waits until the next tick or the end of ctx, whichever comes first.
  Event Wait(const ContextPtr& ctx);
  // Stops the ticker: no tick fires afterwards.
  void Stop() { stopped_ = true; }

 private:
  Clock& clock_;
  Clock::Duration period_;
  Clock::TimePoint start_;
  long long next_ = 1;  // index of the next grid point not yet delivered
  bool stopped_ = false;
};

}  // namespace vantorel::runtime
