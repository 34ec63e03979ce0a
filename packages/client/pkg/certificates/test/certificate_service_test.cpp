#include "packages/client/pkg/certificates/certificate_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "packages/client/pkg/api/http.hpp"
#include "packages/client/pkg/config/config_service.hpp"
#include "packages/client/platform/files.hpp"
#include "packages/client/runtime/task.hpp"
#include "packages/client/server/tls.hpp"
#include "packages/client/testing/mock_client.hpp"
#include "packages/client/testing/test_ca.hpp"

namespace vantorel::certificates {
namespace {

using ::testing::Return;

class CertificateServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previousMask_ = ::umask(0);
    registry_.RegisterService<api::Client>(utils::kApiService, &client_);
  }
  void TearDown() override { ::umask(previousMask_); }

  std::string certDir() const {
    return platform::JoinPath(dir_.Path(), "vantorel_proxy_certificates");
  }
  std::string certFile() const { return platform::JoinPath(certDir(), "cert.crt"); }
  std::string keyFile() const { return platform::JoinPath(certDir(), "private.key"); }
  static std::string readFile(const std::string& path) { return *platform::ReadFile(path); }

  testing::InstallDir dir_;
  testing::MockClient client_;
  utils::ServiceRegistry registry_;
  Service service_{&registry_};
  mode_t previousMask_ = 0;
};

TEST_F(CertificateServiceTest, GetPathsCreatesTheDirectoryButNoFiles) {
  auto paths = service_.GetPaths();
  ASSERT_TRUE(paths.ok()) << paths.error().Message();
  EXPECT_EQ(paths->CertificatePath, certFile());
  EXPECT_EQ(paths->PrivateKeyPath, keyFile());
  EXPECT_EQ(testing::FileMode(certDir()), 0755u);
  EXPECT_TRUE(std::filesystem::is_empty(certDir()));
}

TEST_F(CertificateServiceTest, DownloadStoresTheTextsByteForByte) {
  struct Case {
    const char* name;
    types::Certificates pair;
  };
  const Case cases[] = {
      {"long, LF, final newline",
       {"-----BEGIN CERTIFICATE-----\nAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n-----END CERTIFICATE-----\n",
        "-----BEGIN PRIVATE KEY-----\nBBBBBBBBBBBBBBBBBBBBBBBBBBBB\n-----END PRIVATE KEY-----\n"}},
      {"shorter, CRLF, no final newline",
       {"-----BEGIN CERTIFICATE-----\r\nC\r\n-----END CERTIFICATE-----",
        "-----BEGIN PRIVATE KEY-----\r\nK\r\n-----END PRIVATE KEY-----"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_CALL(client_, GetCertificates()).WillOnce(Return(c.pair));
    ASSERT_FALSE(service_.Download());
    EXPECT_EQ(readFile(certFile()), c.pair.Certificate);
    EXPECT_EQ(readFile(keyFile()), c.pair.PrivateKey);
    EXPECT_EQ(testing::FileMode(certFile()), 0644u);
    EXPECT_EQ(testing::FileMode(keyFile()), 0600u);
  }
}

TEST_F(CertificateServiceTest, KeyBecomesOwnerOnlyEvenWhenItWasWider) {
  std::filesystem::create_directories(certDir());
  std::ofstream(keyFile()) << "old key";
  std::filesystem::permissions(keyFile(), std::filesystem::perms(0644));

  ASSERT_FALSE(service_.SaveCertificates({"cert", "key"}));
  EXPECT_EQ(readFile(keyFile()), "key");
  EXPECT_EQ(testing::FileMode(keyFile()), 0600u);
}

TEST_F(CertificateServiceTest, FailuresLeaveTheFilesAsTheyWere) {
  ASSERT_FALSE(service_.SaveCertificates({"old cert", "old key"}));
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string message;  // its beginning
  };
  const Case cases[] = {
      {"controller request",
       [&] {
         EXPECT_CALL(client_, GetCertificates())
             .WillOnce(
                 Return(errors::Error("failed to get certificates: 503 Service Unavailable")));
       },
       "failed to get certificates: failed to get certificates: 503 Service Unavailable"},
      {"certificate write",
       [&] {
         EXPECT_CALL(client_, GetCertificates())
             .WillOnce(Return(types::Certificates{"new", "new"}));
         std::filesystem::create_directories(certFile() + ".new.tmp/blocker");
       },
       "failed to save certificates: failed to write certificate: open " + certFile() + ".new.tmp"},
      {"key write",
       [&] {
         EXPECT_CALL(client_, GetCertificates())
             .WillOnce(Return(types::Certificates{"new", "new"}));
         std::filesystem::remove_all(certFile() + ".new.tmp");
         std::filesystem::create_directories(keyFile() + ".new.tmp/blocker");
       },
       "failed to save certificates: failed to write private key: open " + keyFile() + ".new.tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    errors::Error err = service_.Download();
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), ::testing::StartsWith(c.message));
    EXPECT_EQ(readFile(certFile()), "old cert") << "the pair changes together or not at all";
    EXPECT_EQ(readFile(keyFile()), "old key");
  }
}

// A save killed after any of its steps, or in the middle of writing a staged
// file, leaves what the next start turns back into one whole pair: the old
// one or the new one, never a certificate beside another pair's key.
TEST_F(CertificateServiceTest, ASaveKilledAtAnyStepLeavesOneWholePair) {
  testing::TestCa ca;
  const auto oldPair = ca.Issue({"old.example.test"});
  const auto newPair = ca.Issue({"new.example.test"});
  // A kill while writing a staged file leaves its temporary file, part written.
  const std::string partialWrite[] = {"", "cert.crt.new.tmp", "private.key.new.tmp", "", "", ""};
  for (int stopAfter = 0; stopAfter <= 5; ++stopAfter) {
    SCOPED_TRACE("killed after step " + std::to_string(stopAfter));
    std::filesystem::remove_all(certDir());
    ASSERT_FALSE(service_.SaveCertificates({oldPair.CertificatePem, oldPair.PrivateKeyPem}));

    Service killed(&registry_);
    killed.SetSaveStepHookForTesting([&](int step) { return step < stopAfter; });
    EXPECT_FALSE(killed.SaveCertificates({newPair.CertificatePem, newPair.PrivateKeyPem}));
    if (!partialWrite[stopAfter].empty()) {
      std::ofstream(platform::JoinPath(certDir(), partialWrite[stopAfter]))
          << newPair.PrivateKeyPem.substr(0, 40);
    }

    Service restarted(&registry_);
    auto paths = restarted.GetPaths();
    ASSERT_TRUE(paths.ok());
    auto tls = server::LoadServerTls(paths->CertificatePath, paths->PrivateKeyPath);
    EXPECT_TRUE(tls.ok()) << tls.error().Message();
    const std::string certificate = readFile(certFile());
    const bool isNew = stopAfter >= 2;  // the staged pair was complete
    EXPECT_EQ(certificate, isNew ? newPair.CertificatePem : oldPair.CertificatePem);
    EXPECT_EQ(readFile(keyFile()), isNew ? newPair.PrivateKeyPem : oldPair.PrivateKeyPem);
    EXPECT_EQ(testing::FileMode(certFile()), 0644u);
    EXPECT_EQ(testing::FileMode(keyFile()), 0600u);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(certDir())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"cert.crt", "private.key"}))
        << "no staged or temporary file is left";
  }
}

// Right after the configuration request ran into its time limit, a start does
// not wait for the controller again when it has a pair to serve; the renewal
// always asks. A controller that answered the configuration request (here
// 503 at once) is asked for the pair as well, and its answer is the error.
TEST_F(CertificateServiceTest, AStartAfterATimedOutConfigurationRequestServesTheSavedPair) {
  config::Service configService(&registry_);
  registry_.RegisterService(utils::kConfigService, &configService);
  const errors::Error hanging = errors::Error::OfKind(
      "Get \"https://controller/api/client/configuration\": timed out", api::TimedOut());
  const errors::Error resting("failed to get config: 503 Controller Resting");
  const errors::Error certificatesResting("failed to get certificates: 503 Controller Resting");
  struct Case {
    const char* name;
    const errors::Error* configError;
    bool pairOnDisk;
    bool renewal;
    bool asked;
  };
  const Case cases[] = {
      {"hanging controller, start with a saved pair", &hanging, true, false, false},
      {"hanging controller, start without a pair", &hanging, false, false, true},
      {"hanging controller, renewal", &hanging, true, true, true},
      {"resting controller, start with a saved pair", &resting, true, false, true},
      {"resting controller, renewal", &resting, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_CALL(client_, GetConfig()).WillOnce(Return(*c.configError));
    ASSERT_TRUE(configService.LoadRemoteConfig()) << "no saved configuration either";
    EXPECT_EQ(configService.ControllerTimedOut(), c.configError == &hanging);
    std::filesystem::remove_all(certDir());
    if (c.pairOnDisk) {
      ASSERT_FALSE(service_.SaveCertificates({"old cert", "old key"}));
    }
    if (c.asked) {
      EXPECT_CALL(client_, GetCertificates())
          .WillOnce(Return(
              c.configError == &hanging
                  ? errors::Result<types::Certificates>(types::Certificates{"new cert", "new key"})
                  : errors::Result<types::Certificates>(certificatesResting)));
    } else {
      EXPECT_CALL(client_, GetCertificates()).Times(0);
    }
    errors::Error err = c.renewal ? service_.Renew() : service_.Download();
    if (!c.asked) {
      EXPECT_EQ(err.Message(),
                "failed to get certificates: the controller did not answer the configuration "
                "request in time; the saved pair is used");
      EXPECT_EQ(readFile(certFile()), "old cert");
    } else if (c.configError == &hanging) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(readFile(certFile()), "new cert");
    } else {
      EXPECT_EQ(err.Message(),
                "failed to get certificates: failed to get certificates: 503 Controller Resting");
      EXPECT_EQ(readFile(certFile()), "old cert");
    }
    ::testing::Mock::VerifyAndClearExpectations(&client_);
  }
}

TEST_F(CertificateServiceTest, DirectoryThatCannotBeCreatedFailsTheSaveAndThePaths) {
  std::ofstream(certDir()) << "a file where the directory belongs";
  EXPECT_CALL(client_, GetCertificates()).WillOnce(Return(types::Certificates{"c", "k"}));
  const std::string cause =
      "failed to get directory: failed to create certificate directory: mkdir " + certDir() +
      ": not a directory";
  EXPECT_EQ(service_.Download().Message(), "failed to save certificates: " + cause);
  EXPECT_EQ(service_.GetPaths().error().Message(), cause);
}

TEST_F(CertificateServiceTest, LoadingThePairWaitsForARunningDownload) {
  ASSERT_FALSE(service_.SaveCertificates({"old cert", "old key"}));
  std::promise<void> fetching;
  std::promise<void> release;
  EXPECT_CALL(client_, GetCertificates()).WillOnce([&]() -> errors::Result<types::Certificates> {
    fetching.set_value();
    release.get_future().wait();
    return types::Certificates{"new cert", "new key"};
  });
  runtime::Task download([&] { EXPECT_FALSE(service_.Download()); });
  fetching.get_future().wait();

  std::promise<void> locking;
  std::string loaded;
  runtime::Task load([&] {
    locking.set_value();
    auto lock = service_.LockPair();
    loaded = readFile(certFile()) + "|" + readFile(keyFile());
  });
  locking.get_future().wait();
  release.set_value();
  download.Join();
  load.Join();
  EXPECT_EQ(loaded, "new cert|new key") << "a load never sees the pair a download is replacing";
}

}  // namespace
}  // namespace vantorel::certificates
