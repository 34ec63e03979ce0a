/*
 * Runs a real configuration store against files in a temporary install directory, with the key
 * lookup going to the process environment and a mock answering for the controller. SetUp registers
 * both before a test body runs, and a load reaches them through the registry. The tests look at an
 * outcome from several sides: bytes and mode on disk, the error text a caller gets, and what stays
 * cached. A loaded record answers later calls, so tests that need a clean start build another
 * Service on the same registry. The umask is process-wide, so tests must not overlap within one
 * process.
 */
#include "packages/client/pkg/config/config_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "packages/client/pkg/environment/environment.hpp"
#include "packages/client/pkg/types/json.hpp"
#include "packages/client/platform/files.hpp"
#include "packages/client/runtime/task.hpp"
#include "packages/client/testing/log_capture.hpp"
#include "packages/client/testing/mock_client.hpp"
#include "packages/client/testing/test_ca.hpp"

namespace vantorel::config {
namespace {

using ::testing::Return;

// An agent "installed" in a temporary directory, with the real environment
// lookup and a scripted controller.
class ConfigServiceTest : public ::testing::Test {
 protected:
  // With the umask at 0, a created file shows exactly the mode that was requested. Under a common
  // mask of 022, a requested 0666 would show as 0644 and the mode checks would depend on the
  // machine.
  void SetUp() override {
    previousMask_ = ::umask(0);
    registry_.RegisterService<environment::Service>(utils::kEnvironmentService, &env_);
    registry_.RegisterService<api::Client>(utils::kApiService, &client_);
  }
  void TearDown() override { ::umask(previousMask_); }

  // Builds the path only and creates nothing, so a test can still check whether the store made the
  // directory.
  std::string configDir() const { return platform::JoinPath(dir_.Path(), "vantorel_proxy_config"); }
  std::string configFile(const char* name) const { return platform::JoinPath(configDir(), name); }

  // Parent directories come first because an ofstream does not create them. The temporary stream
  // closes at the end of its statement, so the content is on disk when this returns. Passing
  // configDir() itself puts a plain file where the directory belongs.
  void writeFile(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(platform::DirName(path));
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::string readFile(const std::string& path) { return *platform::ReadFile(path); }

  testing::InstallDir dir_;
  // Clears the variable for the test, since a key set on the developer's machine would win over
  // the files written here.
  testing::ScopedEnv apiKey_{"PROXY_API_KEY", std::nullopt};
  environment::OsService env_;
  testing::MockClient client_;
  utils::ServiceRegistry registry_;
  // Declared after the registry it points to, so it is destroyed first. It is constructed before
  // SetUp registers the environment and the client, so those can only be looked up when a load
  // runs.
  Service service_{&registry_};
  mode_t previousMask_ = 0;
};

const types::RemoteConfig kRecord{"app.example.test", 8443, "http://backend:8080/app?x=1&y=2",
                                  8080};
const char* const kRecordJson =
    R"({"server_name":"app.example.test","server_port":8443,)"
    R"("target_url":"http://backend:8080/app?x=1\u0026y=2","target_port":8080})"
    "\n";

TEST_F(ConfigServiceTest, WriteLocalConfigStoresExactBytesOwnerOnlyAndCaches) {
  struct Case {
    std::string key;
    std::string file;
  };
  const Case cases[] = {
      {"abc", "{\"api_key\":\"abc\"}\n"},        // 18 bytes
      {"a<c", "{\"api_key\":\"a\\u003cc\"}\n"},  // 23 bytes
  };
  // A longer earlier content must leave nothing behind.
  ASSERT_FALSE(service_.WriteLocalConfig({std::string(100, 'x')}));
  EXPECT_EQ(testing::FileMode(configDir()), 0755u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_FALSE(service_.WriteLocalConfig({c.key}));
    EXPECT_EQ(readFile(configFile("local.config.json")), c.file);
    EXPECT_EQ(testing::FileMode(configFile("local.config.json")), 0600u);
    // The write before this one left its own key in the cache, so finding the new key shows that
    // the record was swapped.
    auto cached = service_.GetLocalConfig();
    ASSERT_TRUE(cached.ok());
    EXPECT_EQ((*cached)->ApiKey, c.key);
  }
  EXPECT_EQ(readFile(configFile("local.config.json")).size(), 23u);

  // A service without registry, as the registration uses it, writes the same.
  Service writer(nullptr);
  ASSERT_FALSE(writer.WriteLocalConfig({"abc"}));
  EXPECT_EQ(readFile(configFile("local.config.json")).size(), 18u);
}

TEST_F(ConfigServiceTest, WriteRemoteConfigStoresExactBytesWithoutCaching) {
  ASSERT_FALSE(service_.WriteRemoteConfig(kRecord));
  EXPECT_EQ(readFile(configFile("remote.config.json")), kRecordJson);
  // Nothing is masked off here because SetUp cleared the umask.
  EXPECT_EQ(testing::FileMode(configFile("remote.config.json")), 0666u);
  EXPECT_EQ(service_.CachedRemoteConfig(), nullptr);
}

// The blocker is a non-empty directory at the temporary file's path, so the new text can never be
// opened for writing. The failure comes before the old file is replaced and before the cached
// record is swapped, so both must survive.
TEST_F(ConfigServiceTest, FailedWriteKeepsThePreviousFileAndCache) {
  ASSERT_FALSE(service_.WriteLocalConfig({"old"}));
  // Something in the way of the new file's creation.
  std::filesystem::create_directories(configFile("local.config.json") + ".tmp/blocker");

  errors::Error err = service_.WriteLocalConfig({"new"});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::StartsWith("failed to open config file: open "));
  EXPECT_EQ(readFile(configFile("local.config.json")), "{\"api_key\":\"old\"}\n");
  EXPECT_EQ((*service_.GetLocalConfig())->ApiKey, "old");
}

// Two writers save records of very different length, 50 times each, while a reader keeps parsing
// the file. Mixed or cut-off text would fail to parse or match neither record.
TEST_F(ConfigServiceTest, OverlappingSavesNeverShowAPartialFile) {
  // Two reloads may save at once while a proxy start reads the file back.
  types::RemoteConfig other = kRecord;
  other.TargetUrl = std::string(4000, 'u');
  // A complete file is in place before the reader starts, so a failed open counts as a bad read
  // too.
  ASSERT_FALSE(service_.WriteRemoteConfig(kRecord));
  std::atomic<bool> done = false;
  std::atomic<int> failedWrites = 0;
  auto writer = [&](const types::RemoteConfig& record) {
    for (int i = 0; i < 50; ++i) {
      if (service_.WriteRemoteConfig(record)) ++failedWrites;
    }
  };
  // Only the reader's task touches this until it is joined, so it needs no lock.
  std::vector<std::string> badReads;
  runtime::Task reader([&] {
    while (!done) {
      auto text = platform::ReadFile(configFile("remote.config.json"));
      types::RemoteConfig record;
      // The order matters: the text is dereferenced only once the read is known to have succeeded,
      // and the record is compared only after it parsed.
      if (!text.ok() || types::FromJson(*text, record) || (record != kRecord && record != other)) {
        badReads.push_back(text.ok() ? *text : text.error().Message());
      }
    }
  });
  {
    runtime::Task first([&] { writer(kRecord); });
    runtime::Task second([&] { writer(other); });
  }
  // Must come before the join, as the reader loops until it sees this flag.
  done = true;
  reader.Join();
  EXPECT_EQ(failedWrites, 0);
  EXPECT_THAT(badReads, ::testing::IsEmpty());
}

// The spaces around the key must survive, so the value is not trimmed. The directory must not
// appear either, because a key from the environment ends the load before the file path is needed.
TEST_F(ConfigServiceTest, EnvironmentKeyWinsAndTouchesNoFile) {
  testing::ScopedEnv key("PROXY_API_KEY", " env-key ");
  auto config = service_.GetLocalConfig();
  ASSERT_TRUE(config.ok()) << config.error().Message();
  EXPECT_EQ((*config)->ApiKey, " env-key ");
  EXPECT_FALSE(std::filesystem::exists(configDir()));
}

TEST_F(ConfigServiceTest, EmptyEnvironmentKeyReadsTheFile) {
  testing::ScopedEnv key("PROXY_API_KEY", "");
  writeFile(configFile("local.config.json"), "{\"api_key\":\"from-file\"}\n");
  auto config = service_.GetLocalConfig();
  ASSERT_TRUE(config.ok()) << config.error().Message();
  EXPECT_EQ((*config)->ApiKey, "from-file");
}

// A failure is not cached, so the same service finds the file once it exists. The message grows by
// layers: GetLocalConfig adds "failed to load config: ", the load adds "failed to open config
// file: ", then the path and the system's reason follow.
TEST_F(ConfigServiceTest, MissingKeyFileFailsAndTheNextCallTriesAgain) {
  auto missing = service_.GetLocalConfig();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "failed to load config: failed to open config file: open " +
                                           configFile("local.config.json") +
                                           ": no such file or directory");

  writeFile(configFile("local.config.json"), "{\"api_key\":\"late\"}");
  auto found = service_.GetLocalConfig();
  ASSERT_TRUE(found.ok()) << found.error().Message();
  EXPECT_EQ((*found)->ApiKey, "late");
}

// The decoder takes the first JSON value and ignores what follows it, so two objects in a row give
// "first". A missing key, an empty key and a bare null load as an empty key without an error; the
// caller has to deal with that.
TEST_F(ConfigServiceTest, KeyFileReadingRules) {
  struct Case {
    const char* name;
    std::string content;
    std::string key;  // expected key when `error` is empty
    std::string error;
  };
  const std::string decodeError = "failed to load config: failed to decode config: ";
  const Case cases[] = {
      {"empty object", "{}", "", ""},
      {"empty key", R"({"api_key":""})", "", ""},
      {"null", "null", "", ""},
      {"key in other case", R"({"Api_Key":"k1"})", "k1", ""},
      {"second object ignored", R"({"api_key":"first"}{"api_key":"second"})", "first", ""},
      {"white space and stray text", " \t\r\n{\"api_key\":\"k2\"} trailing", "k2", ""},
      {"byte-order mark", "\xEF\xBB\xBF{\"api_key\":\"k3\"}", "", decodeError},
      {"empty file", "", "", decodeError},
      {"only white space", " \r\n\t", "", decodeError},
      {"ends inside the value", R"({"api_key":"k4")", "", decodeError},
      {"wrong type", R"({"api_key":5})", "", decodeError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(configFile("local.config.json"), c.content);
    // A new service per case, because a key loaded by one case would be served from the cache to
    // the next.
    Service service(&registry_);
    auto config = service.GetLocalConfig();
    if (c.error.empty()) {
      ASSERT_TRUE(config.ok()) << config.error().Message();
      EXPECT_EQ((*config)->ApiKey, c.key);
    } else {
      ASSERT_FALSE(config.ok());
      EXPECT_THAT(config.error().Message(), ::testing::StartsWith(c.error));
      EXPECT_GT(config.error().Message().size(), c.error.size()) << "the decoder's reason follows";
    }
  }
}

// A file that opens but cannot be read (here a directory) fails in the
// decoding step, which reads it, not in the opening.
TEST_F(ConfigServiceTest, AFileThatOpensButCannotBeReadIsADecodeError) {
  std::filesystem::create_directories(configFile("local.config.json"));
  std::filesystem::create_directories(configFile("remote.config.json"));
  // The refusal sends the load to the saved file, where the directory is waiting.
  EXPECT_CALL(client_, GetConfig()).WillOnce(Return(errors::Error("connection refused")));
  const std::string reason = ": is a directory";
  auto local = service_.GetLocalConfig();
  ASSERT_FALSE(local.ok());
  EXPECT_EQ(local.error().Message(), "failed to load config: failed to decode config: read " +
                                         configFile("local.config.json") + reason);
  // Called directly rather than through GetRemoteConfig, so the outer "failed to load config: " is
  // absent. The caller sees the file's error, not the controller's.
  errors::Error remote = service_.LoadRemoteConfig();
  EXPECT_EQ(remote.Message(),
            "failed to decode config: read " + configFile("remote.config.json") + reason);
}

TEST_F(ConfigServiceTest, GetRemoteConfigFetchesOnceAndSavesTheRecord) {
  // WillOnce allows a single request, so a second fetch would fail the test.
  EXPECT_CALL(client_, GetConfig()).WillOnce(Return(kRecord));
  auto first = service_.GetRemoteConfig();
  auto second = service_.GetRemoteConfig();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(**first, kRecord);
  // One dereference compares the shared pointers themselves, where the line above compares the
  // record's fields.
  EXPECT_EQ(*first, *second) << "the same cached record";
  EXPECT_EQ(readFile(configFile("remote.config.json")), kRecordJson);
}

TEST_F(ConfigServiceTest, ControllerDownFallsBackToTheSavedFile) {
  testing::LogCapture logs;
  writeFile(configFile("remote.config.json"), kRecordJson);
  EXPECT_CALL(client_, GetConfig()).WillOnce(Return(errors::Error("connection refused")));

  auto config = service_.GetRemoteConfig();
  ASSERT_TRUE(config.ok()) << config.error().Message();
  EXPECT_EQ(**config, kRecord);
  // The refusal shows up only in this warning; the caller gets a plain success.
  EXPECT_EQ(logs.Messages(),
            std::vector<std::string>{
                "WARN loading the remote config failed error=\"connection refused\""});
}

TEST_F(ConfigServiceTest, ControllerDownAndNoFileFailsAndKeepsTheCache) {
  EXPECT_CALL(client_, GetConfig())
      .WillOnce(Return(kRecord))
      .WillRepeatedly(Return(errors::Error("connection refused")));
  ASSERT_FALSE(service_.LoadRemoteConfig());
  auto before = service_.CachedRemoteConfig();
  // The first load saved this file, and the fallback would succeed if it stayed.
  std::filesystem::remove(configFile("remote.config.json"));

  errors::Error err = service_.LoadRemoteConfig();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "failed to open config file: open " + configFile("remote.config.json") +
                               ": no such file or directory");
  // Pointer equality: the failed load left the very same record in place.
  EXPECT_EQ(service_.CachedRemoteConfig(), before);

  Service fresh(&registry_);
  auto none = fresh.GetRemoteConfig();
  ASSERT_FALSE(none.ok());
  EXPECT_THAT(none.error().Message(),
              ::testing::StartsWith("failed to load config: failed to open config file: "));
  EXPECT_EQ(fresh.CachedRemoteConfig(), nullptr);
}

// Saving is secondary to loading: a fetched record is cached and the load succeeds even when mkdir
// fails on the plain file in its way.
TEST_F(ConfigServiceTest, SaveFailureIsOnlyLoggedAndADeletedDirectoryComesBack) {
  testing::LogCapture logs;
  EXPECT_CALL(client_, GetConfig()).WillRepeatedly(Return(kRecord));
  writeFile(configDir(), "a file where the directory belongs");

  ASSERT_FALSE(service_.LoadRemoteConfig());
  EXPECT_EQ(*service_.CachedRemoteConfig(), kRecord);
  EXPECT_EQ(logs.Messages(),
            std::vector<std::string>{
                "WARN failed to save remote config error=\"failed to get config directory: failed "
                "to create config directory: mkdir " +
                configDir() + ": not a directory\""});

  // The same service must now create the directory, so it is checked at each save and not just
  // once.
  std::filesystem::remove(configDir());
  ASSERT_FALSE(service_.LoadRemoteConfig());
  EXPECT_EQ(readFile(configFile("remote.config.json")), kRecordJson);
}

}  // namespace
}  // namespace vantorel::config
