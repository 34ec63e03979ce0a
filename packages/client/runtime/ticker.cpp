#include "packages/client/runtime/ticker.hpp"

namespace vantorel::runtime {

Ticker::Ticker(Clock::Duration period, Clock& clock)
    : clock_(clock), period_(period), start_(clock.Now()) {}

Ticker::Event Ticker::Wait(const ContextPtr& ctx) {
  for (;;) {
    if (ctx && ctx->Done()) return Event::kCancelled;
    if (stopped_) {
      if (ctx) ctx->Wait();
      return Event::kCancelled;
    }
    Clock::TimePoint due = start_ + period_ * next_;
    Clock::TimePoint now = clock_.Now();
    if (now >= due) {
      // Deliver the one pending tick; grid points already passed are dropped.
      next_ = (now - start_) / period_ + 1;
      return Event::kTick;
    }
    if (!clock_.SleepUntil(ctx, due)) return Event::kCancelled;
  }
}

}  // namespace vantorel::runtime
