#include "packages/client/cmd/start.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "packages/client/platform/files.hpp"
#include "packages/client/runtime/task.hpp"
#include "packages/client/testing/log_capture.hpp"
#include "packages/client/testing/mock_client.hpp"
#include "packages/client/testing/test_ca.hpp"
#include "packages/client/testing/wait.hpp"

namespace vantorel::cmd {
namespace {

using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;

// Waits (up to 10 s) until another task has logged `message`.
bool WaitForLine(const testing::LogCapture& capture, const std::string& message) {
  return testing::PollUntil([&] { return capture.Contains(message); });
}

// The agent "installed" in a temporary directory with no files of its own.
class StartProxyTest : public ::testing::Test {
 protected:
  testing::InstallDir dir_;
};

TEST_F(StartProxyTest, WithoutAKeyNothingStartsAndTheProcessEnds) {
  testing::ScopedEnv noKey("PROXY_API_KEY", std::nullopt);
  RuntimeOptions options;
  options.newApiClient = [](const std::string&) -> std::unique_ptr<api::Client> {
    std::abort();  // no client may be made, so no request either
  };
  EXPECT_EXIT(
      StartProxy(runtime::Background(), options), ::testing::ExitedWithCode(1),
      "^[0-9/]+ [0-9:]+ Failed to read configuration. Did you register the client yet\\?\n$");
}

TEST_F(StartProxyTest, ComposesSendsTheStartEventAndStopsOnInterrupt) {
  testing::ScopedEnv key("PROXY_API_KEY", "key-from-env");
  testing::LogCapture capture;
  // Kept for the whole process, like the runtime's services: their tasks are
  // cancelled when StartProxy returns but may still be waking from the clock
  // after this test has ended.
  runtime::ManualClock& clock = *new runtime::ManualClock();
  auto* client = new NiceMock<testing::MockClient>();  // owned by the runtime, kept to the end
  ::testing::Mock::AllowLeak(client);
  std::string keyGiven;
  types::Event sent;
  ON_CALL(*client, GetConfig()).WillByDefault(Return(errors::Error("controller down")));
  EXPECT_CALL(*client, SendEvent(_)).WillOnce([&](const types::Event& event) {
    sent = event;
    return errors::Error("failed to send event: 500 Internal Server Error");
  });

  std::promise<void> interrupt;
  auto interrupted = interrupt.get_future().share();
  RuntimeOptions options;
  options.clock = &clock;
  options.newApiClient = [&](const std::string& apiKey) {
    keyGiven = apiKey;
    return std::unique_ptr<api::Client>(client);
  };
  options.waitForInterrupt = [interrupted] { interrupted.wait(); };

  auto [parent, cancelParent] = runtime::WithCancel(runtime::Background());
  runtime::Task runtimeTask([&, ctx = parent] { StartProxy(ctx, options); });

  // The reload and heartbeat tasks wait on the clock; the start event is out
  // once StartProxy waits for the interrupt.
  clock.WaitForSleepers(2);
  ASSERT_TRUE(WaitForLine(capture,
                          "ERROR failed to send event error=\"failed to send event: 500 "
                          "Internal Server Error\""));
  EXPECT_EQ(keyGiven, "key-from-env");
  EXPECT_EQ(sent, (types::Event{"info", "proxy.start", "Proxy service has started"}));
  EXPECT_FALSE(capture.Contains("Shutting down..."));

  interrupt.set_value();
  // StartProxy pauses 2 seconds after cancelling; move the clock past it once
  // that pause has begun (the reload and heartbeat tasks may still be asleep as
  // they are cancelled, so any sleeper will not do).
  ASSERT_TRUE(WaitForLine(capture, "INFO Shutting down..."));
  clock.WaitForSleeperUntil(clock.Now() + std::chrono::seconds(2));
  clock.Advance(std::chrono::seconds(2));
  runtimeTask.Join();
  EXPECT_FALSE(parent->Done()) << "the runtime cancels only its own context";
  EXPECT_TRUE(WaitForLine(capture, "INFO Stopping configuration reload service..."));
  EXPECT_TRUE(WaitForLine(capture, "INFO Shutting down heartbeat service..."));
  ::testing::Mock::VerifyAndClearExpectations(client);
}

}  // namespace
}  // namespace vantorel::cmd
