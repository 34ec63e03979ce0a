/*
 * Runs the proxy server, and the service that starts, stops and restarts it, on real ports with a
 * mocked controller. A run blocks its caller until its context ends, so tests put it in a task or
 * future and follow it from outside, through port probes, fetched bodies and captured log lines.
 * Pauses of the service run on a manual clock: a test first waits until something sleeps on it,
 * then advances it. Settings come from the fixture's remote_ and certificates_, which tests change
 * to alter what the controller answers.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>

#include "packages/client/pkg/api/http.hpp"
#include "packages/client/pkg/certificates/certificate_service.hpp"
#include "packages/client/pkg/config/config_service.hpp"
#include "packages/client/pkg/config/reload_service.hpp"
#include "packages/client/pkg/proxy/proxy_run.hpp"
#include "packages/client/pkg/proxy/proxy_service.hpp"
#include "packages/client/pkg/proxy/test/harness.hpp"
#include "packages/client/platform/files.hpp"
#include "packages/client/runtime/task.hpp"
#include "packages/client/testing/log_capture.hpp"
#include "packages/client/testing/mock_client.hpp"

namespace vantorel::proxy {
namespace {

using ::testing::Contains;
using testing::Eventually;
using ::testing::HasSubstr;
using ::testing::NiceMock;
using testing::RawBackend;
using ::testing::Return;
using ::testing::StartsWith;
using vantorel::testing::PortAccepts;

// Gates a backend's answer: the body's second half waits until Open().
struct Gate {
  std::promise<void> opened;
  // Initialized from `opened`, so it must be declared after it. Being shared, it lets any number
  // of requests wait on the one gate.
  std::shared_future<void> future = opened.get_future().share();
  // May be called once only: a second set_value() throws.
  void Open() { opened.set_value(); }
};

// The runtime around proxy runs: the registry with a scripted controller,
// the real configuration and certificate stores in a temporary directory,
// and two backends answering "a" and "b" ("/slow" on "a" streams a body of
// 2 MiB whose second half waits for the gate).
class ProxyRunTest : public ::testing::Test {
 protected:
  ProxyRunTest()
      : backendA_(RawBackend::Answering([this](const testing::BackendRequest& request) {
          // The body is announced as 2097152 bytes, two halves of 1048576. The answer is handed
          // back as one string, so none of it, not even the head, can be sent before the gate
          // opens. A test that requests /slow must open the gate, or the backend's destructor
          // waits forever for this script.
          if (request.target != "/slow") return answer("a");
          std::string half(1 << 20, 'x');
          std::string head =
              "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(2 * half.size()) + "\r\n\r\n" +
              half;
          gate_.future.wait();
          return head + half;
        })),
        backendB_(
            RawBackend::Answering([](const testing::BackendRequest&) { return answer("b"); })) {
    // The member initializers have already built both services by now, with the registry still
    // empty. They hold its address and find what is registered below once they are used.
    platform::SetExecutablePathForTesting(dir_.Path() + "/agent");
    auto pair = ca_.Issue({"localhost", "127.0.0.1"});
    caFile_ = ca_.WriteCertificateFile(dir_.Path() + "/ca.pem");
    certificates_ = {pair.CertificatePem, pair.PrivateKeyPem};
    // The 9000 shows up in the log line, but requests go to the port within backendA_'s URL.
    remote_ = {"localhost", vantorel::testing::FreePort(), backendA_.Url(), 9000};
    // Both lambdas read the fixture's fields at the time of the call, so a test that changes
    // remote_ or certificates_ changes the controller's next answer.
    ON_CALL(api_, GetConfig()).WillByDefault([this] { return remote_; });
    ON_CALL(api_, GetCertificates()).WillByDefault([this] { return certificates_; });
    registry_.RegisterService<api::Client>(utils::kApiService, &api_);
    registry_.RegisterService<config::Service>(utils::kConfigService, config_.get());
    registry_.RegisterService<certificates::Service>(utils::kCertificatesService,
                                                     certificatesService_.get());
  }

  static std::string answer(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  std::uint16_t port() const { return static_cast<std::uint16_t>(remote_.ServerPort); }
  std::string fetchBody() { return testing::Fetch(port(), caFile_, "/").body; }

  vantorel::testing::LogCapture logs_;
  vantorel::testing::TempDir dir_;
  vantorel::testing::TestCa ca_;
  std::string caFile_;
  // Declared before backendA_ and so destroyed after it: the backend's scripts, which may use the
  // gate, are joined while it still exists.
  Gate gate_;
  RawBackend backendA_;
  RawBackend backendB_;
  types::Certificates certificates_;
  types::RemoteConfig remote_;
  NiceMock<vantorel::testing::MockClient> api_;
  utils::ServiceRegistry registry_;
  std::unique_ptr<config::Service> config_ = config::NewConfigService(&registry_);
  std::unique_ptr<certificates::Service> certificatesService_ =
      certificates::NewCertificateService(&registry_);
};

TEST_F(ProxyRunTest, ServesUntilItsContextEndsThenShutsDown) {
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  std::promise<errors::Error> result;
  // The init-capture gives the task its own copy of the context; the rest is captured by reference
  // and has to outlive the task.
  runtime::Task run([&, ctx = ctx] { result.set_value(NewServer(&registry_)->Start(ctx)); });
  ASSERT_TRUE(Eventually([&] { return PortAccepts(port()); }));
  EXPECT_EQ(fetchBody(), "a");
  cancel();
  // The port probe's own connection may not have been seen closing yet; a
  // connection with no request begun counts as busy, which the shutdown
  // reports.
  errors::Error err = result.get_future().get();
  EXPECT_TRUE(!err || err.Message() == "failed to shutdown server: context canceled")
      << err.Message();
  EXPECT_FALSE(PortAccepts(port()));
  std::string p = std::to_string(port());
  auto messages = logs_.Messages();
  ASSERT_GE(messages.size(), 5u);
  EXPECT_EQ(messages[0], "INFO Created reverse proxy server_port=" + p +
                             " target_url=" + backendA_.Url() + " target_port=9000");
  EXPECT_EQ(messages[1], "INFO Starting server port=" + p);
  // Nothing is logged after this line, so a shutdown that fails is reported through Start's return
  // value alone.
  EXPECT_EQ(messages.back(), "INFO Shutting down server...");
}

TEST_F(ProxyRunTest, StartFailsBeforeListeningWhenARunCannotBeSetUp) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  };
  // The case without a configuration comes first, while this test has put nothing on disk. With a
  // saved configuration a failing controller does not prevent a start, as the tests of cached
  // starts show.
  const Case cases[] = {
      {"no configuration",
       [&] { ON_CALL(api_, GetConfig()).WillByDefault(Return(errors::Error("offline"))); },
       "failed to get remote configuration: "},
      {"unparsable target", [&] { remote_.TargetUrl = "http://bad host/"; },
       "failed to setup proxy: failed to parse target URL: "},
      {"unusable pair", [&] { certificates_.PrivateKey = "no key"; },
       "failed to load certificates: "},
  };
  const types::RemoteConfig remote = remote_;
  const types::Certificates certificates = certificates_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remote_ = remote;
    certificates_ = certificates;
    // gMock prefers the latest ON_CALL, so this undoes the error that the first case installs.
    ON_CALL(api_, GetConfig()).WillByDefault([this] { return remote_; });
    auto registry = registry_;
    // A configuration service for each case, so that settings loaded in one case are not held by
    // the object that the next one asks.
    auto configService = config::NewConfigService(&registry);
    registry.RegisterService<config::Service>(utils::kConfigService, configService.get());
    c.arrange();
    // Runs on the test's own thread under a context that is never cancelled: Start has to return
    // by itself, and a set-up that wrongly succeeded would hang here.
    errors::Error err = NewServer(&registry)->Start(runtime::Background());
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), StartsWith(c.error));
    EXPECT_FALSE(PortAccepts(port()));
  }
}

TEST_F(ProxyRunTest, ServesThePairOnDiskWhenTheDownloadFails) {
  // An Error converts to true when it holds a failure, so ASSERT_FALSE demands success. The
  // download must come before the controller is made to fail, because it puts the pair on disk.
  ASSERT_FALSE(certificatesService_->Download());
  ON_CALL(api_, GetCertificates()).WillByDefault(Return(errors::Error("controller down")));
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  runtime::Task run([&, ctx = ctx] { NewServer(&registry_)->Start(ctx); });
  ASSERT_TRUE(Eventually([&] { return PortAccepts(port()); }));
  EXPECT_EQ(fetchBody(), "a");
  EXPECT_THAT(logs_.Messages(),
              Contains(StartsWith("WARN failed to download certificates error=")));
  cancel();
}

TEST_F(ProxyRunTest, APortInUseIsLoggedAndTheRunWaitsForItsContext) {
  int holder = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 address{};
  // The address stays all zero, which is the IPv6 wildcard. On Linux such a socket also occupies
  // the IPv4 port, unless the system restricts it to IPv6. The port probe is of no use in this
  // test, since the holder itself accepts connections.
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port());
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  std::promise<errors::Error> result;
  runtime::Task run([&, ctx = ctx] { result.set_value(NewServer(&registry_)->Start(ctx)); });
  ASSERT_TRUE(Eventually([&] {
    auto messages = logs_.Messages();
    return !messages.empty() &&
           messages.back().rfind("ERROR failed to start server error=", 0) == 0;
  }));
  auto future = result.get_future();
  // The failure to listen has been logged already, yet Start must still be blocked.
  EXPECT_EQ(future.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  cancel();
  // Once cancelled, the run ends without an error: the port in use shows in the log only.
  EXPECT_FALSE(future.get());
  ::close(holder);
}

TEST_F(ProxyRunTest, RestartLetsADownloadFinishAndComesBackWithTheNewSettings) {
  runtime::ManualClock clock;
  auto service = NewProxyService(&registry_, clock);
  auto [mainCtx, cancelMain] = runtime::WithCancel(runtime::Background());
  runtime::Task first([&, ctx = mainCtx] { service->Start(ctx); });
  ASSERT_TRUE(Eventually([&] { return PortAccepts(port()); }));

  // Runs in its own thread because the answer is held until the gate opens further down.
  auto download = std::async(std::launch::async,
                             [&] { return testing::Fetch(port(), caFile_, "/slow").body.size(); });
  // The restart may begin only when the proxy is handling the download; otherwise there would be
  // no request in progress for the shutdown to wait for.
  ASSERT_TRUE(
      Eventually([&] { return logs_.Contains("INFO Handling request method=GET url=/slow"); }));
  remote_.TargetUrl = backendB_.Url();
  // Loaded before the restart so that the next run finds backend B; the download in progress still
  // gets its answer from A.
  ASSERT_FALSE(config_->LoadRemoteConfig());
  runtime::Task restart([&] { service->Restart(); });
  clock.WaitForSleepers(1);
  // The listener closes while the download is still held, so new clients are turned away before
  // old ones are done.
  EXPECT_TRUE(Eventually([&] { return !PortAccepts(port()); }));
  gate_.Open();
  // 2u << 20 is 2097152, both halves of the body: the shutdown did not cut it short.
  EXPECT_EQ(download.get(), 2u << 20);
  EXPECT_TRUE(Eventually([&] {
    return logs_.Contains(
        "ERROR Failed to start proxy service error=\"failed to shutdown server: context "
        "canceled\"");
  }));
  // The old run is over, but the restart is still in its pause, because the clock has not moved.
  EXPECT_FALSE(PortAccepts(port()));
  clock.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(Eventually([&] { return PortAccepts(port()); }));
  EXPECT_EQ(fetchBody(), "b");
  cancelMain();
}

TEST_F(ProxyRunTest, OverlappingRestartsLeaveOneRunThatStopEnds) {
  runtime::ManualClock clock;
  auto service = NewProxyService(&registry_, clock);
  auto [mainCtx, cancelMain] = runtime::WithCancel(runtime::Background());
  auto first = std::async(std::launch::async, [&, ctx = mainCtx] { service->Start(ctx); });
  ASSERT_TRUE(Eventually([&] { return PortAccepts(port()); }));
  auto second = std::async(std::launch::async, [&] { service->Restart(); });
  auto third = std::async(std::launch::async, [&] { service->Restart(); });
  // Each Restart pauses once, which makes two turns. Waiting for the sleeper first keeps the clock
  // from advancing before there is a pause to end.
  for (int i = 0; i < 2; ++i) {
    clock.WaitForSleepers(1);
    clock.Advance(std::chrono::seconds(2));
  }
  // The last run begins only once the one before it has ended, so after its
  // start the port can only be answered by it (the run before may still be
  // listening while it shuts down).
  auto runsBegun = [&] {
    int begun = 0;
    for (const auto& message : logs_.Messages())
      begun += message == "INFO Starting proxy service...";
    return begun;
  };
  ASSERT_TRUE(Eventually([&] { return runsBegun() == 3 && PortAccepts(port()); }));
  EXPECT_EQ(fetchBody(), "a");

  // Stop blocks in its pause, so it needs a thread of its own while this one moves the clock.
  auto stop = std::async(std::launch::async, [&] { service->Stop(); });
  clock.WaitForSleepers(1);
  clock.Advance(std::chrono::seconds(2));
  stop.get();
  // Every run has ended: no task is left serving, and nothing listens.
  for (auto* task : {&first, &second, &third}) {
    EXPECT_EQ(task->wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  EXPECT_FALSE(PortAccepts(port()));
  int starts = 0;
  for (const auto& message : logs_.Messages())
    starts += message.rfind("INFO Starting server", 0) == 0;
  // The first Start and the two restarts give exactly three runs, none dropped and none doubled.
  EXPECT_EQ(starts, 3);
  // A run that began before the last one had released the port would have logged this failure.
  EXPECT_THAT(logs_.Messages(), ::testing::Not(Contains(HasSubstr("failed to start server"))));
  cancelMain();
}

TEST_F(ProxyRunTest, StopBeforeAnyStartOnlyPauses) {
  runtime::ManualClock clock;
  auto service = NewProxyService(&registry_, clock);
  auto stop = std::async(std::launch::async, [&] { service->Stop(); });
  clock.WaitForSleepers(1);
  // Stop keeps its caller for the whole pause even with nothing to stop; real time passing does
  // not end it.
  EXPECT_EQ(stop.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock.Advance(std::chrono::seconds(2));
  stop.get();
  // Comparing the whole log also rules out a shutdown line or an error.
  EXPECT_EQ(logs_.Messages(), std::vector<std::string>{"INFO Stopping proxy service..."});
}

// Requests to a controller that accepts and never answers: each waits until
// the test ends it, as the client's time limit would, with an error.
class Unanswered {
 public:
  errors::Error Wait() {
    std::unique_lock lock(mutex_);
    // Requests are numbered from 0 in order of arrival and wait until ended_ exceeds their number:
    // EndFirst(1) lets request 0 go and keeps request 1 waiting.
    int index = arrived_++;
    cv_.notify_all();
    cv_.wait(lock, [&] { return ended_ > index; });
    // The kind marks this as a time limit, not just any failure. A start treats the two
    // differently: after a timeout it does not ask for the certificates.
    return errors::Error::OfKind("Operation timed out after 60000 milliseconds", api::TimedOut());
  }
  void WaitForArrivals(int n) {
    std::unique_lock lock(mutex_);
    // arrived_ never goes down, so requests that have already ended count too.
    cv_.wait(lock, [&] { return arrived_ >= n; });
  }
  // Ends the requests that arrived first, up to `n` of them.
  void EndFirst(int n) {
    std::lock_guard lock(mutex_);
    // Sets a total and does not add to it: after EndFirst(1), EndFirst(2) releases one more
    // request. Requests yet to arrive are covered as well, and return at once if their number is
    // below `n`.
    ended_ = n;
    cv_.notify_all();
  }
  int Arrived() {
    std::lock_guard lock(mutex_);
    return arrived_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int arrived_ = 0;
  int ended_ = 0;
};

// With a saved configuration and pair, a start costs one controller request
// that runs into its time limit, and the reload that overlaps it neither
// waits for the start nor restarts it.
TEST_F(ProxyRunTest, AControllerThatNeverAnswersDelaysACachedStartByOneRequestOnly) {
  ASSERT_FALSE(config_->WriteRemoteConfig(remote_));
  ASSERT_FALSE(certificatesService_->SaveCertificates(certificates_));
  Unanswered configRequests;
  Unanswered certificateRequests;
  ON_CALL(api_, GetConfig()).WillByDefault([&]() -> errors::Result<types::RemoteConfig> {
    return configRequests.Wait();
  });
  ON_CALL(api_, GetCertificates()).WillByDefault([&]() -> errors::Result<types::Certificates> {
    return certificateRequests.Wait();
  });
  runtime::ManualClock clock;
  auto service = NewProxyService(&registry_, clock);
  auto reload = config::NewReloadService(&registry_, 30, nullptr, nullptr, clock);
  auto [mainCtx, cancelMain] = runtime::WithCancel(runtime::Background());
  runtime::Task proxyTask([&, ctx = mainCtx] { service->Start(ctx); });
  runtime::Task reloadTask([&, ctx = mainCtx] { reload->Start(ctx); });
  // Declared after both tasks and so destroyed before them, also when an ASSERT returns early. The
  // contexts are cancelled and held requests released while the tasks still exist; the 1000 is
  // simply more than the test will ever make.
  struct EndAll {
    std::function<void()> end;
    ~EndAll() { end(); }
  } endAll{[&, cancel = cancelMain] {
    cancel();
    configRequests.EndFirst(1000);
    certificateRequests.EndFirst(1000);
  }};

  // Waiting here, before the clock moves, fixes the numbering: the start's request is 0 and the
  // reload's is 1.
  configRequests.WaitForArrivals(1);  // the start's request
  clock.WaitForSleepers(1);
  // Matches the interval of 30 given to the reload service, so its first check falls due now.
  clock.Advance(std::chrono::seconds(30));
  configRequests.WaitForArrivals(2);  // the reload's own
  configRequests.EndFirst(1);         // the start's request runs out of time
  ASSERT_TRUE(Eventually([&] { return PortAccepts(port()); }))
      << "the saved pair is served without waiting for the controller again";
  EXPECT_EQ(fetchBody(), "a");
  // After the configuration request timed out, the start did not spend a second time limit on the
  // pair, though it logs the warning all the same.
  EXPECT_EQ(certificateRequests.Arrived(), 0);
  EXPECT_THAT(logs_.Messages(),
              Contains(StartsWith("WARN failed to download certificates error=")));

  configRequests.EndFirst(2);  // and so does the reload's
  // The reload sleeps again only after it has dealt with its failed request, so the check for the
  // missing log line does not come too early.
  clock.WaitForSleepers(1);
  EXPECT_FALSE(logs_.Contains("INFO Configuration changed, calling onChange handler"))
      << "the reload restarted a run that had just started";
  EXPECT_TRUE(PortAccepts(port()));
}

// A controller that answers the configuration request at once, if only with
// an error, is asked for the pair too; its refusal is logged and the saved
// pair served.
TEST_F(ProxyRunTest, AControllerThatAnswersBadlyIsAskedForThePairAtACachedStart) {
  ASSERT_FALSE(config_->WriteRemoteConfig(remote_));
  ASSERT_FALSE(certificatesService_->SaveCertificates(certificates_));
  // These expectations take precedence over the fixture's ON_CALL defaults. WillOnce also demands
  // that the pair is requested exactly once.
  EXPECT_CALL(api_, GetConfig())
      .WillRepeatedly(Return(errors::Error("failed to get config: 503 Controller Resting")));
  EXPECT_CALL(api_, GetCertificates())
      .WillOnce(Return(errors::Error("failed to get certificates: 503 Controller Resting")));
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  runtime::Task run([&, ctx = ctx] { NewServer(&registry_)->Start(ctx); });
  ASSERT_TRUE(Eventually([&] { return PortAccepts(port()); }));
  EXPECT_EQ(fetchBody(), "a");
  // The prefix appears twice because the client's error already begins with it and the certificate
  // service adds its own.
  EXPECT_TRUE(logs_.Contains(
      "WARN failed to download certificates error=\"failed to get certificates: failed to get "
      "certificates: 503 Controller Resting\""))
      << ::testing::PrintToString(logs_.Messages());
  cancel();
}

TEST_F(ProxyRunTest, RestartBeforeAnyStartStartsNothingAndTheLaterStartEndsWithItsContext) {
  runtime::ManualClock clock;
  auto service = NewProxyService(&registry_, clock);
  auto restart = std::async(std::launch::async, [&] { service->Restart(); });
  clock.WaitForSleepers(1);
  clock.Advance(std::chrono::seconds(2));
  // The deadline is in real time: with the pause over, Restart has to return and not go on to
  // serve.
  EXPECT_EQ(restart.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "without a Start there is no context to run under";
  EXPECT_FALSE(PortAccepts(port()));
  EXPECT_EQ(logs_.Messages(), (std::vector<std::string>{"INFO Restarting proxy service...",
                                                        "INFO Stopping proxy service..."}));

  auto [mainCtx, cancelMain] = runtime::WithCancel(runtime::Background());
  auto started = std::async(std::launch::async, [&, ctx = mainCtx] { service->Start(ctx); });
  ASSERT_TRUE(Eventually([&] { return PortAccepts(port()); }));
  cancelMain();
  // The earlier Restart must not have left anything behind that keeps this run from ending with
  // its context.
  EXPECT_EQ(started.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(Eventually([&] { return !PortAccepts(port()); }));

  // Whatever still runs ends here, so that the test never hangs.
  auto stop = std::async(std::launch::async, [&] { service->Stop(); });
  // Without this the test would block at its end, since the destructor of a std::async future
  // waits for its task and Stop waits for the clock.
  clock.WaitForSleepers(1);
  clock.Advance(std::chrono::seconds(2));
}

}  // namespace
}  // namespace vantorel::proxy
