#include "packages/client/pkg/heartbeat/heartbeat_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "packages/client/runtime/task.hpp"
#include "packages/client/testing/log_capture.hpp"
#include "packages/client/testing/mock_client.hpp"

namespace vantorel::heartbeat {
namespace {

using std::chrono::seconds;
using ::testing::Return;

class HeartbeatTest : public ::testing::Test {
 protected:
  HeartbeatTest() {
    registry_.RegisterService<api::Client>(utils::kApiService, &client_);
    std::tie(ctx_, cancel_) = runtime::WithCancel(runtime::Background());
  }
  void TearDown() override {
    cancel_();
    task_.Join();
  }

  void start() {
    task_ = runtime::Task([this] { service_->Start(ctx_); });
    clock_.WaitForSleepers(1);
  }
  void stop() {
    cancel_();
    task_.Join();
  }
  long now() const {
    return std::chrono::duration_cast<seconds>(clock_.Now().time_since_epoch()).count();
  }

  testing::LogCapture logs_;
  testing::MockClient client_;
  utils::ServiceRegistry registry_;
  runtime::ManualClock clock_;
  std::unique_ptr<Service> service_ = NewHeartbeatService(&registry_, clock_);
  runtime::ContextPtr ctx_;
  runtime::CancelFunc cancel_;
  runtime::Task task_;
};

TEST_F(HeartbeatTest, CancelBeforeTheFirstTickSendsNothing) {
  EXPECT_CALL(client_, SendHeartbeat()).Times(0);
  start();
  clock_.Advance(seconds(59));
  clock_.WaitForSleepers(1);
  stop();
  EXPECT_EQ(logs_.Messages(), (std::vector<std::string>{
                                  "INFO Starting heartbeat service...",
                                  "INFO Shutting down heartbeat service...",
                              }));
}

TEST_F(HeartbeatTest, LogsEachOutcomeAndCarriesOnAfterAFailure) {
  EXPECT_CALL(client_, SendHeartbeat())
      .WillOnce(Return(errors::Error("failed to send heartbeat: 503 Service Unavailable")))
      .WillOnce(Return(errors::Error()));
  start();
  clock_.Advance(seconds(60));
  clock_.WaitForSleepers(1);
  clock_.Advance(seconds(60));
  clock_.WaitForSleepers(1);
  stop();
  EXPECT_EQ(logs_.Messages(), (std::vector<std::string>{
                                  "INFO Starting heartbeat service...",
                                  "INFO Sending heartbeat...",
                                  "ERROR Failed to send heartbeat "
                                  "error=\"failed to send heartbeat: 503 Service Unavailable\"",
                                  "INFO Sending heartbeat...",
                                  "INFO Heartbeat sent successfully",
                                  "INFO Shutting down heartbeat service...",
                              }));
}

TEST_F(HeartbeatTest, SlowSendIsFollowedByOneImmediateSendThenTheGrid) {
  // The grid counts from construction, not from Start.
  clock_.Advance(seconds(30));
  std::vector<long> sendTimes;
  EXPECT_CALL(client_, SendHeartbeat()).Times(3).WillRepeatedly([&] {
    sendTimes.push_back(now());
    // The first send takes 150 seconds; the ticks at 120 and 180 fall due
    // meanwhile.
    if (sendTimes.size() == 1) clock_.Advance(seconds(150));
    return errors::Error();
  });
  start();
  clock_.Advance(seconds(30));
  clock_.WaitForSleepers(1);
  clock_.Advance(seconds(30));
  clock_.WaitForSleepers(1);
  stop();
  EXPECT_EQ(sendTimes, (std::vector<long>{60, 210, 240}));
}

}  // namespace
}  // namespace vantorel::heartbeat
