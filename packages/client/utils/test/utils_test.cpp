#include "packages/client/utils/utils.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "packages/client/pkg/api/client.hpp"
#include "packages/client/pkg/environment/environment.hpp"
#include "packages/client/platform/files.hpp"
#include "packages/client/testing/log_capture.hpp"

namespace vantorel::utils {
namespace {

TEST(RegistryTest, LookupByExactNameLaterEntryWins) {
  auto registry = NewServiceRegistry();
  int first = 1;
  int second = 2;
  registry.RegisterService("api_service", &first);
  registry.RegisterService("api_service", &second);
  EXPECT_EQ(registry.Get<int>("api_service"), &second);
  EXPECT_FALSE(registry.GetService("no_such_service").has_value());
  EXPECT_EQ(registry.Get<int>("API_SERVICE"), nullptr);
  EXPECT_EQ(registry.Get<double>("api_service"), nullptr) << "another type yields nothing";
}

TEST(EnvironmentTest, RequireValue) {
  environment::OsService env;
  ::unsetenv("PROXY_API_KEY");
  EXPECT_EQ(env.RequireValue("PROXY_API_KEY").error().Message(), "PROXY_API_KEY is not set");
  ::setenv("PROXY_API_KEY", "", 1);
  EXPECT_EQ(env.RequireValue("PROXY_API_KEY").error().Message(), "PROXY_API_KEY is not set");
  ::setenv("PROXY_API_KEY", " ", 1);
  EXPECT_EQ(*env.RequireValue("PROXY_API_KEY"), " ");
  ::unsetenv("PROXY_API_KEY");
}

TEST(UtilsTest, CurrentDirectoryIsTheExecutablesNotTheWorkingDirectory) {
  auto exe = platform::ExecutablePath();
  ASSERT_TRUE(exe.ok());
  EXPECT_EQ(*GetCurrentDirectory(), platform::DirName(*exe));
  platform::SetExecutablePathForTesting("/srv/agent/windows-client");
  EXPECT_EQ(*GetCurrentDirectory(), "/srv/agent");
  platform::SetExecutablePathForTesting("");
}

class FailingClient : public api::Client {
 public:
  errors::Result<types::RemoteConfig> GetConfig() override { return errors::Error("unused"); }
  errors::Result<types::Certificates> GetCertificates() override { return errors::Error("unused"); }
  errors::Error SendEvent(const types::Event& event) override {
    sent = event;
    return errors::Error("failed to send event: 500 Internal Server Error");
  }
  errors::Error SendHeartbeat() override { return {}; }
  types::Event sent;
};

TEST(UtilsTest, SendEventLogsAFailureAndReturns) {
  testing::LogCapture capture;
  FailingClient client;
  auto registry = NewServiceRegistry();
  registry.RegisterService<api::Client>(kApiService, &client);
  SendEvent({"info", "proxy.start", "Proxy service has started"}, registry);
  EXPECT_EQ(client.sent.Code, "proxy.start");
  EXPECT_EQ(capture.Messages(),
            std::vector<std::string>{"ERROR failed to send event "
                                     "error=\"failed to send event: 500 Internal Server Error\""});
}

}  // namespace
}  // namespace vantorel::utils
