/*
 * Tests Execute over real channels, with the test thread playing the service manager, and
 * RunService in a process that no manager started. The fixture runs Execute on its own thread, and
 * because the channels are unbuffered, each status has to be taken with next() before Execute goes
 * on to its following step.
 */
#include "packages/windows-client/service/service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "packages/client/testing/log_capture.hpp"
#include "packages/windows-client/servicehost/systemd_service_host.hpp"

namespace vantorel::service {
namespace {

using servicehost::Channel;
using servicehost::ControlRequest;
using servicehost::ServiceState;
using servicehost::ServiceStatus;

// Stop (1), pause/continue (2) and shutdown (4) together, as a plain number that does not follow
// changes to kAccepted.
constexpr std::uint32_t kAll = 7;

// Drives Execute as the dispatcher would, with a stand-in runtime that
// records the context it was given.
class ExecuteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtimeStarted_ = std::make_shared<std::atomic<bool>>(false);
    ctx_ = std::make_shared<runtime::ContextPtr>();
    auto started = runtimeStarted_;
    auto ctxSlot = ctx_;
    auto gotCtx = std::make_shared<std::promise<void>>();
    ctxReady_ = gotCtx->get_future();
    // The lambda holds shared pointers by value and not the fixture, since the runtime task may
    // still run after the test is gone. The context is stored before the promise is set, so it can
    // be read once ctxReady_ is ready.
    handler_ = std::make_unique<VantorelProxyService>([=](const runtime::ContextPtr& ctx) {
      *ctxSlot = ctx;
      *started = true;
      gotCtx->set_value();
    });
    execute_ = std::thread([this] { result_ = handler_->Execute({}, requests_, statuses_); });
  }

  void TearDown() override {
    // Closing both channels frees Execute whether it waits in Send or in Receive. A test that
    // ended normally has already joined the thread.
    requests_.Close();
    statuses_.Close();
    if (execute_.joinable()) execute_.join();
  }

  ServiceStatus next() { return statuses_.Receive().value(); }

  void control(std::uint32_t cmd, ServiceStatus current = {}) {
    ASSERT_TRUE(requests_.Send(ControlRequest{cmd, current}));
  }

  std::shared_ptr<std::atomic<bool>> runtimeStarted_;
  std::shared_ptr<runtime::ContextPtr> ctx_;
  std::future<void> ctxReady_;
  std::unique_ptr<VantorelProxyService> handler_;
  Channel<ControlRequest> requests_;
  Channel<ServiceStatus> statuses_;
  std::thread execute_;
  // Starts with values Execute does not return, so a match with {false, 0} shows that it was
  // assigned.
  std::pair<bool, std::uint32_t> result_{true, 99};
};

TEST_F(ExecuteTest, StartsThenAnswersPauseInterrogateContinueAndStop) {
  EXPECT_EQ(next(), (ServiceStatus{ServiceState::kStartPending, 0, 0, 0}));
  EXPECT_EQ(next(), (ServiceStatus{ServiceState::kRunning, kAll, 0, 0}));
  ctxReady_.wait();
  EXPECT_FALSE((*ctx_)->Done());

  control(servicehost::kCmdPause);
  ServiceStatus paused = next();
  EXPECT_EQ(paused, (ServiceStatus{ServiceState::kPaused, kAll, 0, 0}));
  // The reply to interrogate is the status carried by the request, so the paused status has to be
  // passed in here.
  control(servicehost::kCmdInterrogate, paused);
  EXPECT_EQ(next(), paused);
  EXPECT_FALSE((*ctx_)->Done()) << "pausing leaves the runtime running";

  control(servicehost::kCmdContinue);
  EXPECT_EQ(next(), (ServiceStatus{ServiceState::kRunning, kAll, 0, 0}));
  control(servicehost::kCmdContinue);
  EXPECT_EQ(next(), (ServiceStatus{ServiceState::kRunning, kAll, 0, 0}));

  control(servicehost::kCmdStop);
  EXPECT_EQ(next(), (ServiceStatus{ServiceState::kStopPending, 0, 0, 0}));
  execute_.join();
  EXPECT_EQ(result_, (std::pair<bool, std::uint32_t>{false, 0}));
  EXPECT_TRUE((*ctx_)->Done());
}

TEST_F(ExecuteTest, ShutdownStopsAndUnknownCodesAreLoggedOnly) {
  testing::LogCapture capture;
  next();
  next();
  // No command has the value 6. If Execute answered it with a status, it would block in that send
  // and not take the shutdown request below.
  control(6);
  control(servicehost::kCmdShutdown);
  EXPECT_EQ(next(), (ServiceStatus{ServiceState::kStopPending, 0, 0, 0}));
  execute_.join();
  EXPECT_EQ(result_, (std::pair<bool, std::uint32_t>{false, 0}));
  EXPECT_EQ(capture.Messages(), std::vector<std::string>{"ERROR unexpected control request cmd=6"});
}

// The variable is cleared because a test run that is itself started by systemd would inherit it.
// Run then fails before the handler's Execute is called, and the fatal log line ends the child
// process with status 1.
TEST(RunServiceDeathTest, OutsideTheServiceManagerEndsWithTheFatalLine) {
  ::unsetenv("INVOCATION_ID");
  servicehost::SystemdServiceHost host;
  EXPECT_EXIT(RunService("VantorelProxy", host, [](const runtime::ContextPtr&) {}),
              ::testing::ExitedWithCode(1),
              "Running service\n.*Error running service in Service Control mode.");
}

}  // namespace
}  // namespace vantorel::service
