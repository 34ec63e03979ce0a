/*
 * Tests the record comparison and the reload loop, with a manual clock in place of real time and a
 * mock controller that scripts the answers. The loop runs in its own task; a test advances the
 * clock by 30 seconds, the loop loads through the configuration store, compares and goes back to
 * sleep. Waiting for that sleeper is the handshake: the tick's log lines, errors and cached record
 * can then be checked. Change handlers run as detached tasks and may lag behind, so they are
 * counted separately. The loop must be cancelled and joined before the objects it uses go away.
 */
#include "packages/client/pkg/config/reload_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "packages/client/pkg/config/config_service.hpp"
#include "packages/client/platform/files.hpp"
#include "packages/client/runtime/task.hpp"
#include "packages/client/testing/log_capture.hpp"
#include "packages/client/testing/mock_client.hpp"
#include "packages/client/testing/test_ca.hpp"

namespace vantorel::config {
namespace {

using std::chrono::seconds;
using ::testing::Return;

TEST(ConfigChangedTest, ComparesTargetAndPortsExactlyButNotTheServerName) {
  const types::RemoteConfig base{"app.example.test", 443, "http://backend:8080", 8080};
  struct Case {
    const char* name;
    types::RemoteConfig updated;
    bool changed;
  };
  // Each changed row differs from the base in one field. URLs are compared as bytes, so a trailing
  // slash or an upper-case host counts as a change even though a server may treat both alike.
  const Case cases[] = {
      {"same record", base, false},
      {"server name only", {"other.example.test", 443, "http://backend:8080", 8080}, false},
      {"trailing slash", {"app.example.test", 443, "http://backend:8080/", 8080}, true},
      {"host letter case", {"app.example.test", 443, "http://BACKEND:8080", 8080}, true},
      {"target port", {"app.example.test", 443, "http://backend:8080", 8081}, true},
      {"server port", {"app.example.test", 8443, "http://backend:8080", 8080}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(configChanged(base, c.updated), c.changed) << c.name;
  }
}

// Counts change handler runs, which start as detached tasks and may outlive a
// test's scope.
struct Calls {
  void Add() {
    std::lock_guard lock(mutex);
    ++count;
    cv.notify_all();
  }
  // Waits until at least `n` calls arrived; false when they never do.
  bool WaitFor(int n) {
    // Bounded by ten seconds of real time, not by the manual clock, so a handler that never runs
    // gives false instead of a hang.
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, seconds(10), [&] { return count >= n; });
  }
  // A snapshot: a handler that was launched but has not run yet is not in it.
  int Count() {
    std::lock_guard lock(mutex);
    return count;
  }
  std::mutex mutex;
  std::condition_variable cv;
  int count = 0;
};

class ReloadServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_.RegisterService<api::Client>(utils::kApiService, &client_);
    registry_.RegisterService(utils::kConfigService, &config_);
  }
  // Joining here keeps the loop from using the members during their destruction. Some tests have
  // cancelled and joined already, and one never starts this task, so both calls also have to work
  // in those states.
  void TearDown() override {
    cancel_();
    task_.Join();
  }

  void start() {
    // The error handler may capture `this`, as it runs inside the task that TearDown joins. The
    // change handler is detached, so it holds its own reference to the counter.
    reload_ = NewReloadService(
        &registry_, 30,
        [this](const errors::Error& err) {
          std::lock_guard lock(errorsMutex_);
          errors_.push_back(err.Message());
        },
        [changes = changes_] { changes->Add(); }, clock_);
    task_ = runtime::Task([this] { reload_->Start(ctx_); });
    // The ticker is created inside the task. Advancing the clock before it sleeps would start its
    // period late, and the test would miss the tick.
    clock_.WaitForSleepers(1);
  }
  // Moves to the next tick and waits until the reload waits again.
  void tick() {
    clock_.Advance(seconds(30));
    clock_.WaitForSleepers(1);
  }
  // Returns a copy taken under the lock, because the loop's task may still append.
  std::vector<std::string> errorMessages() {
    std::lock_guard lock(errorsMutex_);
    return errors_;
  }

  testing::InstallDir dir_;
  testing::MockClient client_;
  utils::ServiceRegistry registry_;
  Service config_{&registry_};
  runtime::ManualClock clock_;
  runtime::ContextPtr ctx_;
  runtime::CancelFunc cancel_;
  std::unique_ptr<ReloadService> reload_;
  runtime::Task task_;
  std::shared_ptr<Calls> changes_ = std::make_shared<Calls>();
  std::mutex errorsMutex_;
  std::vector<std::string> errors_;

 public:
  // The pair is tied to existing members, which a structured binding could not do.
  ReloadServiceTest() { std::tie(ctx_, cancel_) = runtime::WithCancel(runtime::Background()); }
};

TEST_F(ReloadServiceTest, ReloadsEveryIntervalAndRestartsOnlyForRelevantChanges) {
  const types::RemoteConfig first{"app.example.test", 443, "http://backend:8080", 8080};
  // Each record builds on the one before, so a reload differs from the cached record in a single
  // field. Comparing with the very first record instead would report a change on every tick after
  // the slash.
  types::RemoteConfig renamed = first;
  renamed.ServerName = "other.example.test";
  types::RemoteConfig slash = renamed;
  slash.TargetUrl += "/";
  types::RemoteConfig targetPort = slash;
  targetPort.TargetPort = 9090;
  types::RemoteConfig serverPort = targetPort;
  serverPort.ServerPort = 8443;
  EXPECT_CALL(client_, GetConfig())
      .WillOnce(Return(first))  // the proxy's first load
      .WillOnce(Return(first))
      .WillOnce(Return(renamed))
      .WillOnce(Return(slash))
      .WillOnce(Return(targetPort))
      .WillOnce(Return(serverPort));
  // Takes the first scripted answer, so the first tick already has a cached record to compare
  // with. It also runs before the log capture begins.
  ASSERT_TRUE(config_.GetRemoteConfig().ok());

  testing::LogCapture logs;
  start();
  // 29 seconds must not trigger a reload; the one second added below completes the period of 30.
  clock_.Advance(seconds(29));
  clock_.WaitForSleepers(1);
  EXPECT_EQ(logs.Messages(),
            std::vector<std::string>{"INFO Starting configuration reload service..."})
      << "no reload before one full period";
  clock_.Advance(seconds(1));
  clock_.WaitForSleepers(1);
  tick();
  EXPECT_EQ(*config_.CachedRemoteConfig(), renamed) << "a new name is cached all the same";
  tick();
  tick();
  tick();
  // The join makes sure the "Stopping" line has been logged before the messages are compared.
  cancel_();
  task_.Join();

  const std::string reloading = "INFO Reloading configuration...";
  const std::string changed = "INFO Configuration changed, calling onChange handler";
  // Five reloads give three changes: the identical record and the new server name pass silently.
  EXPECT_EQ(logs.Messages(), (std::vector<std::string>{
                                 "INFO Starting configuration reload service...",
                                 reloading,  // same record
                                 reloading,  // server name only
                                 reloading,
                                 changed,  // trailing slash
                                 reloading,
                                 changed,  // target port
                                 reloading,
                                 changed,  // server port
                                 "INFO Stopping configuration reload service...",
                             }));
  // The log shows that the handlers were launched; their detached tasks may still need time to
  // run.
  EXPECT_TRUE(changes_->WaitFor(3));
  EXPECT_TRUE(errorMessages().empty());
}

TEST_F(ReloadServiceTest, FailuresGoToTheErrorHandlerAndAFirstRecordStartsTheProxy) {
  // With no saved file on disk, the two refusals leave the loop without a record. On the third
  // tick nothing was cached, no start has been handed a record and none is loading, so the record
  // counts as a change.
  EXPECT_CALL(client_, GetConfig())
      .WillOnce(Return(errors::Error("connection refused")))
      .WillOnce(Return(errors::Error("connection refused")))
      .WillOnce(Return(types::RemoteConfig{"app.example.test", 443, "http://backend", 80}));
  start();
  tick();
  tick();
  const std::string openError =
      "failed to open config file: open " +
      platform::JoinPath(dir_.Path(), "vantorel_proxy_config/remote.config.json") +
      ": no such file or directory";
  // The handler gets the error of the file fallback, not the controller's refusal.
  EXPECT_EQ(errorMessages(), (std::vector<std::string>{openError, openError}));
  EXPECT_EQ(config_.CachedRemoteConfig(), nullptr);
  EXPECT_EQ(changes_->Count(), 0);

  // The proxy could not start without a record; the first one that loads
  // counts as a change so that it comes up.
  tick();
  EXPECT_TRUE(changes_->WaitFor(1));
  EXPECT_EQ(errorMessages().size(), 2u);
}

// Controller requests that wait until the test ends them, one by one in the
// order they arrived, with the answer it gives.
class HeldRequests {
 public:
  // The arrival number picks the answer. Answers stay in the map, so one given before its request
  // arrives is found as well.
  errors::Result<types::RemoteConfig> Wait() {
    std::unique_lock lock(mutex_);
    int index = arrived_++;
    cv_.notify_all();
    cv_.wait(lock, [&] { return answers_.count(index) > 0; });
    return answers_.at(index);
  }
  void WaitForArrivals(int n) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return arrived_ >= n; });
  }
  // Ends the request that arrived `index`-th (from 0) with `answer`.
  void End(int index, errors::Result<types::RemoteConfig> answer) {
    // Several requests may wait on this one condition, so all are woken and each checks its own
    // index.
    std::lock_guard lock(mutex_);
    answers_.insert_or_assign(index, std::move(answer));
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int arrived_ = 0;
  std::map<int, errors::Result<types::RemoteConfig>> answers_;
};

// The proxy's first start and the first reload both wait for a controller
// that does not answer, with a saved record on disk. Whatever order they end
// in, the start runs with the newest record either of them got, and the
// reload does not restart it.
TEST_F(ReloadServiceTest, AStartStillWaitingForItsRecordIsNotRestarted) {
  const types::RemoteConfig saved{"app.example.test", 443, "http://backend:8080", 8080};
  const types::RemoteConfig fetched{"app.example.test", 443, "http://new-backend:8080", 8080};
  const errors::Error timeout("Operation timed out after 60000 milliseconds");
  struct Case {
    const char* name;
    bool startEndsFirst;
    errors::Result<types::RemoteConfig> reloadAnswer;
    types::RemoteConfig started;  // the record the start runs with
  };
  // If the start ends first, the reload compares with the record handed out, which is the same
  // saved one. If the reload ends first, it sees a start still loading and leaves it alone. In the
  // last case the start times out after the reload has fetched, and must come back with the
  // fetched record.
  const Case cases[] = {
      {"start ends first", true, timeout, saved},
      {"reload ends first", false, timeout, saved},
      {"reload fetches a new record first", false, fetched, fetched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    HeldRequests requests;
    // The cache and the started record must be empty for each case, so each gets its own service.
    // The copied registry points to it while still sharing the mock client.
    Service config(&registry_);
    utils::ServiceRegistry registry = registry_;
    registry.RegisterService(utils::kConfigService, &config);
    ASSERT_FALSE(config.WriteRemoteConfig(saved));
    // The action refers to this case's `requests`, so the expectation has to be cleared before the
    // next round.
    EXPECT_CALL(client_, GetConfig()).Times(2).WillRepeatedly([&] { return requests.Wait(); });
    auto changes = std::make_shared<Calls>();
    auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
    ReloadService reload(
        &registry, 30, nullptr, [changes] { changes->Add(); }, clock_);

    std::promise<errors::Result<std::shared_ptr<const types::RemoteConfig>>> startResult;
    runtime::Task start([&] { startResult.set_value(config.GetRemoteConfig()); });
    // Fixes the numbering: request 0 belongs to the start and request 1 to the reload.
    requests.WaitForArrivals(1);
    runtime::Task reloading([&, ctx = ctx] { reload.Start(ctx); });
    clock_.WaitForSleepers(1);
    clock_.Advance(seconds(30));
    // The reload has now found an empty cache and waits inside its load, with the start still
    // waiting too.
    requests.WaitForArrivals(2);
    if (c.startEndsFirst) {
      requests.End(0, timeout);
      // Joined before the reload gets its answer, so the record has been handed out when the
      // reload compares.
      start.Join();
      requests.End(1, c.reloadAnswer);
    } else {
      requests.End(1, c.reloadAnswer);
      clock_.WaitForSleepers(1);  // the reload has decided
      requests.End(0, timeout);
      start.Join();
    }
    clock_.WaitForSleepers(1);
    auto started = startResult.get_future().get();
    ASSERT_TRUE(started.ok()) << started.error().Message();
    EXPECT_EQ(**started, c.started);
    // In the last case this also shows that the start's timeout did not put the older saved record
    // back over the fetched one.
    EXPECT_EQ(*config.CachedRemoteConfig(), c.started);
    // Logged by the reload itself, before the change handler's task starts.
    EXPECT_FALSE(logs.Contains("INFO Configuration changed, calling onChange handler"))
        << "the starting run was restarted";
    // Both tasks refer to locals of this loop body, so the reload has to end before they go out of
    // scope.
    cancel();
    reloading.Join();
    ::testing::Mock::VerifyAndClearExpectations(&client_);
  }
}

// The clock never moves, so only the cancelled context can end the wait. The start helper returns
// once the loop sleeps, which puts the cancel inside that wait.
TEST_F(ReloadServiceTest, CancelWhileWaitingStopsAtOnce) {
  testing::LogCapture logs;
  EXPECT_CALL(client_, GetConfig()).Times(0);
  start();
  cancel_();
  task_.Join();
  EXPECT_EQ(logs.Messages(), (std::vector<std::string>{
                                 "INFO Starting configuration reload service...",
                                 "INFO Stopping configuration reload service...",
                             }));
}

TEST_F(ReloadServiceTest, CancelDuringASlowReloadReturnsOnlyAfterIt) {
  // The reload's load blocks until a task joining the cancelled service has had a generous chance
  // to come back; it must not, as the reload is still running.
  std::promise<void> entered;
  std::mutex mutex;
  std::condition_variable changed;
  bool joining = false, returned = false;
  // Signals that the load has begun, waits for the joiner, then gives it 500 ms to return. The
  // wait yields the predicate's value, so false means the time ran out with the join still
  // blocked.
  EXPECT_CALL(client_, GetConfig()).WillOnce([&]() -> errors::Result<types::RemoteConfig> {
    entered.set_value();
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return joining; });
    EXPECT_FALSE(changed.wait_for(lock, std::chrono::milliseconds(500), [&] { return returned; }))
        << "Start returned while its reload was still loading";
    return errors::Error("connection refused");
  });
  start();
  clock_.Advance(seconds(30));
  // Cancelling only after this point makes the cancel fall within the load and not within the wait
  // for a tick.
  entered.get_future().wait();
  cancel_();
  runtime::Task joiner([&] {
    {
      // The lock is released before the join. Holding it there would deadlock: the load needs this
      // mutex to go on, and the join needs the load to end.
      std::lock_guard lock(mutex);
      joining = true;
    }
    changed.notify_all();
    task_.Join();
    {
      std::lock_guard lock(mutex);
      returned = true;
    }
    changed.notify_all();
  });
  joiner.Join();
  // Cancelling does not silence the handler: the refusal, with no saved file to fall back on, is
  // still reported.
  EXPECT_EQ(errorMessages().size(), 1u) << "the reload ends with its error handler";
}

}  // namespace
}  // namespace vantorel::config
