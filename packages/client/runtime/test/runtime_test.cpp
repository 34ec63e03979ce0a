#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "packages/client/runtime/clock.hpp"
#include "packages/client/runtime/context.hpp"
#include "packages/client/runtime/task.hpp"
#include "packages/client/runtime/ticker.hpp"

namespace vantorel::runtime {
namespace {

using std::chrono::seconds;

TEST(ContextTest, CancelReachesChildrenNotParentAndIsIdempotent) {
  auto [parent, cancelParent] = WithCancel(Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithCancel(child);

  cancelChild();
  cancelChild();
  EXPECT_FALSE(parent->Done());
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(grandchild->Done());
  EXPECT_TRUE(grandchild->Err().Is(errors::Canceled()));
  EXPECT_EQ(grandchild->Err().Message(), "context canceled");

  auto [late, cancelLate] = WithCancel(child);
  EXPECT_TRUE(late->Done()) << "a child of a done context starts done";
  EXPECT_FALSE(Background()->Done());
}

TEST(ContextTest, CancelFromAnotherTaskWakesWaiters) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> woken = 0;
  std::vector<Task> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, c = ctx] {
      c->Wait();
      ++woken;
    });
  }
  Task canceller([cancel = cancel] { cancel(); });
  canceller.Join();
  for (auto& t : waiters) t.Join();
  EXPECT_EQ(woken, 4);
}

TEST(ContextTest, SubscriptionEndsWithItsScope) {
  auto [ctx, cancel] = WithCancel(Background());
  int calls = 0;
  {
    auto sub = ctx->OnCancel([&] { ++calls; });
  }
  auto kept = ctx->OnCancel([&] { ++calls; });
  cancel();
  EXPECT_EQ(calls, 1);
}

TEST(ContextTest, UnsubscribeWaitsForACallbackThatIsRunning) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<bool> started = false;
  std::atomic<bool> finished = false;
  auto sub = std::make_unique<Context::Subscription>(ctx->OnCancel([&] {
    started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    finished = true;
  }));
  Task canceller([cancel = cancel] { cancel(); });
  while (!started) std::this_thread::yield();
  sub.reset();
  EXPECT_TRUE(finished) << "the subscription ended while its callback still ran";
}

TEST(ContextTest, CallbackMayEndItsOwnSubscription) {
  auto [ctx, cancel] = WithCancel(Background());
  std::optional<Context::Subscription> own;
  std::optional<Context::Subscription> later;
  int calls = 0;
  own = ctx->OnCancel([&] {
    ++calls;
    own.reset();    // its own: must not wait for itself
    later.reset();  // another one that has not run yet: it never runs
  });
  later = ctx->OnCancel([&] { calls += 100; });
  cancel();
  EXPECT_EQ(calls, 1);
}

// Writes over the stack a sleep has just left, so that a wake-up still using
// that sleep's state meets other data (and the sanitizers see the clash).
void scribbleStack() {
  volatile unsigned char bytes[4096];
  for (auto& b : bytes) b = 0xA5;
}

// Several sleeps on one context whose deadline passes while a cancel runs their
// wake-ups one after another: a sleep that returns in between must not leave a
// wake-up behind that still uses its state.
TEST(SleepTest, DeadlineRacingACancelLeavesNothingBehind) {
  constexpr int kRounds = 150;
  constexpr int kSleepers = 8;
  for (bool manual : {false, true}) {
    SCOPED_TRACE(manual ? "manual clock" : "steady clock");
    ManualClock manualClock;
    Clock& clock = manual ? static_cast<Clock&>(manualClock) : SystemClock();
    for (int round = 0; round < kRounds; ++round) {
      auto [ctx, cancel] = WithCancel(Background());
      auto deadline = clock.Now() + std::chrono::microseconds(manual ? 1 : 200);
      std::atomic<int> ended = 0;
      std::vector<Task> sleepers;
      for (int i = 0; i < kSleepers; ++i) {
        sleepers.emplace_back([&, c = ctx] {
          clock.SleepUntil(c, deadline);
          ++ended;
          scribbleStack();
        });
      }
      if (manual) {
        manualClock.WaitForSleepers(kSleepers);
        Task advancer([&] { manualClock.Advance(std::chrono::microseconds(1)); });
        cancel();
      } else {
        std::this_thread::sleep_until(deadline);
        cancel();
      }
      for (auto& t : sleepers) t.Join();
      EXPECT_EQ(ended, kSleepers);
    }
  }
}

TEST(SleepTest, CancellationInterruptsARealSleep) {
  auto [ctx, cancel] = WithCancel(Background());
  Task canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Sleep(ctx, std::chrono::hours(1)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(Sleep(Background(), std::chrono::milliseconds(1)));
}

TEST(TickerTest, TicksOnTheGridWithOnePendingTickAfterASlowConsumer) {
  ManualClock clock;
  Ticker ticker(seconds(60), clock);
  auto ctx = Background();
  std::vector<long long> tickTimes;
  auto at = [&] {
    return std::chrono::duration_cast<seconds>(clock.Now().time_since_epoch()).count();
  };

  Task consumer([&] {
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(ticker.Wait(ctx), Ticker::Event::kTick);
      tickTimes.push_back(at());
      if (i == 0) clock.Advance(seconds(150));  // a send that takes 150 s
    }
  });
  clock.WaitForSleepers(1);
  clock.Advance(seconds(60));  // tick at 60; the slow send ends at 210
  clock.WaitForSleepers(1);    // the pending tick was taken at once; now waiting
  clock.Advance(seconds(30));  // 240: next grid point
  clock.WaitForSleepers(1);
  clock.Advance(seconds(60));  // 300
  consumer.Join();
  EXPECT_EQ(tickTimes, (std::vector<long long>{60, 210, 240, 300}));
}

TEST(TickerTest, CancellationEndsTheWait) {
  ManualClock clock;
  Ticker ticker(seconds(30), clock);
  auto [ctx, cancel] = WithCancel(Background());
  Ticker::Event event = Ticker::Event::kTick;
  Task waiter([&, ctx = ctx] { event = ticker.Wait(ctx); });
  clock.WaitForSleepers(1);
  cancel();
  waiter.Join();
  EXPECT_EQ(event, Ticker::Event::kCancelled);
}

}  // namespace
}  // namespace vantorel::runtime
