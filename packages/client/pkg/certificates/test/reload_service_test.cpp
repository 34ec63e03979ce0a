#include "packages/client/pkg/certificates/reload_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "packages/client/pkg/certificates/certificate_service.hpp"
#include "packages/client/platform/files.hpp"
#include "packages/client/runtime/task.hpp"
#include "packages/client/testing/log_capture.hpp"
#include "packages/client/testing/mock_client.hpp"
#include "packages/client/testing/test_ca.hpp"

namespace vantorel::certificates {
namespace {

using std::chrono::hours;
using ::testing::Return;

// Counts callback runs; callbacks are detached tasks and may outlive the
// test's scope.
struct Callbacks {
  void Add() {
    std::lock_guard lock(mutex);
    ++count;
    cv.notify_all();
  }
  // The count once it reached `n`, or after giving up waiting.
  int WaitFor(int n) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return count >= n; });
    return count;
  }
  std::mutex mutex;
  std::condition_variable cv;
  int count = 0;
};

class CertificateReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_.RegisterService<api::Client>(utils::kApiService, &client_);
    registry_.RegisterService(utils::kCertificatesService, &certificates_);
    std::tie(ctx_, cancel_) = runtime::WithCancel(runtime::Background());
    reload_ = NewReloadService(
        &registry_, 7, [callbacks = callbacks_] { callbacks->Add(); }, clock_);
    task_ = runtime::Task([this] { reload_->Start(ctx_); });
    clock_.WaitForSleepers(1);
  }
  void TearDown() override {
    cancel_();
    task_.Join();
  }

  static long day(runtime::ManualClock& clock) {
    return std::chrono::duration_cast<hours>(clock.Now().time_since_epoch()).count() / 24;
  }
  // Lets `days` days pass, one at a time, each time until the reload waits.
  void passDays(int days) {
    for (int i = 0; i < days; ++i) {
      clock_.Advance(hours(24));
      clock_.WaitForSleepers(1);
    }
  }

  testing::InstallDir dir_;
  testing::MockClient client_;
  utils::ServiceRegistry registry_;
  Service certificates_{&registry_};
  runtime::ManualClock clock_;
  std::shared_ptr<Callbacks> callbacks_ = std::make_shared<Callbacks>();
  runtime::ContextPtr ctx_;
  runtime::CancelFunc cancel_;
  std::unique_ptr<ReloadService> reload_;
  runtime::Task task_;
};

TEST_F(CertificateReloadTest, DownloadsEveryPeriodAndFiresTheCallbackAfterEach) {
  testing::LogCapture logs;
  std::vector<long> downloadDays;
  EXPECT_CALL(client_, GetCertificates()).Times(2).WillRepeatedly([&] {
    downloadDays.push_back(day(clock_));
    return types::Certificates{"cert", "key"};
  });
  passDays(20);
  EXPECT_EQ(downloadDays, (std::vector<long>{7, 14}));
  EXPECT_EQ(callbacks_->WaitFor(2), 2);
  cancel_();
  task_.Join();
  EXPECT_TRUE(logs.Messages().empty()) << "nothing is logged at start, success or stop";
}

TEST_F(CertificateReloadTest, FailedDownloadIsLoggedAndRetriedOnlyAtTheNextPeriod) {
  testing::LogCapture logs;
  EXPECT_CALL(client_, GetCertificates())
      .WillOnce(Return(errors::Error("connection refused")))
      .WillOnce(Return(types::Certificates{"cert", "key"}));
  passDays(13);
  EXPECT_EQ(logs.Messages(),
            std::vector<std::string>{"ERROR Failed to download certificates "
                                     "error=\"failed to get certificates: connection refused\""});
  passDays(1);
  EXPECT_EQ(callbacks_->WaitFor(1), 1) << "no callback after the failure";
}

TEST_F(CertificateReloadTest, CancelWhileWaitingReturnsWithoutDownload) {
  testing::LogCapture logs;
  EXPECT_CALL(client_, GetCertificates()).Times(0);
  passDays(6);
  cancel_();
  task_.Join();
  EXPECT_TRUE(logs.Messages().empty());
}

}  // namespace
}  // namespace vantorel::certificates
