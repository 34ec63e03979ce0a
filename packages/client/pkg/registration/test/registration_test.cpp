#include "packages/client/pkg/registration/registration.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "packages/client/platform/files.hpp"
#include "packages/client/testing/test_ca.hpp"

namespace vantorel::registration {
namespace {

using testing::TestResponse;

// A registration server whose next answer the test chooses, and an agent
// "installed" in a temporary directory.
class RegistrationTest : public ::testing::Test {
 protected:
  RegistrationTest()
      : caFile_(ca_.WriteCertificateFile(dir_.Path() + "/ca.crt")),
        certEnv_("SSL_CERT_FILE", caFile_),
        server_(ca_, [this](const testing::TestRequest&) { return next_; }) {}

  std::string keyFile() const { return dir_.Path() + "/vantorel_proxy_config/local.config.json"; }
  std::string url() const { return server_.BaseUrl() + "/register/token-123"; }

  testing::InstallDir dir_;
  testing::TestCa ca_;
  std::string caFile_;
  testing::ScopedEnv certEnv_;
  TestResponse next_;
  testing::HttpsTestServer server_;
};

TestResponse Json(int status, std::string body) {
  return {status, "", {{"Content-Type", "application/json"}}, std::move(body)};
}

TEST_F(RegistrationTest, StoresTheKeyFromA2xxJsonReply) {
  for (int status : {200, 201}) {
    next_ = Json(status, R"({"api_key":"key-)" + std::to_string(status) + R"(","other":1})");
    ASSERT_FALSE(RegisterClient(url())) << status;
    EXPECT_EQ(*platform::ReadFile(keyFile()),
              "{\"api_key\":\"key-" + std::to_string(status) + "\"}\n");
  }
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& request = requests.back();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/register/token-123");
  EXPECT_EQ(request.Header("Content-Length"), "0");
  EXPECT_FALSE(request.Header("Content-Type"));
  EXPECT_FALSE(request.Header("X-Api-Key")) << "even with a key file present";
  EXPECT_FALSE(request.Header("Authorization"));
  EXPECT_EQ(request.body, "");
}

TEST_F(RegistrationTest, FailuresWriteNothing) {
  struct Case {
    TestResponse reply;
    std::string error;  // the start of the error text
  };
  const Case cases[] = {
      {Json(200, R"({"api_key":5})"), "failed to make API request: "},
      {{401, "Unauthorized", {}, R"({"api_key":"ignored"})"},
       "unexpected status code: 401 Unauthorized"},
      {{200, "", {{"Content-Type", "text/html"}}, "<html></html>"},
       "no API key in the reply: 200 OK"},
      {{204, "", {}, ""}, "no API key in the reply: 204 No Content"},
      {Json(200, R"({"other":"x"})"), "no API key in the reply: 200 OK"},
  };
  for (const Case& c : cases) {
    next_ = c.reply;
    auto err = RegisterClient(url());
    ASSERT_TRUE(err) << c.error;
    EXPECT_EQ(err.Message().substr(0, c.error.size()), c.error) << err.Message();
    EXPECT_FALSE(std::filesystem::exists(keyFile())) << c.error;
  }
}

TEST_F(RegistrationTest, UrlsThatCannotBeSentFailBeforeAnyRequest) {
  for (std::string url : {std::string(), std::string("localhost/register"),
                          std::string("gopher://admin:secret@localhost/register")}) {
    auto err = RegisterClient(url);
    ASSERT_TRUE(err) << url;
    EXPECT_EQ(err.Message().rfind("failed to make API request: ", 0), 0u) << err.Message();
    EXPECT_EQ(err.Message().find("secret"), std::string::npos) << err.Message();
  }
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_FALSE(std::filesystem::exists(keyFile()));
}

// A key that cannot stand in a header value could never be sent: it is a
// failed registration, and nothing is written.
TEST_F(RegistrationTest, KeyThatCannotBeSentAsAHeaderIsRefused) {
  struct Case {
    std::string name, jsonKey;
  } cases[] = {
      {"CR", R"(key\rX-Injected: 1)"},
      {"LF", R"(key\nX-Injected: 1)"},
      {"CR LF", R"(key\r\nX-Injected: 1)"},
      {"NUL", R"(key\u0000rest)"},
      {"other control byte", R"(key\u0001)"},
      {"escape", R"(key\u001b[0m)"},
      {"DEL", R"(key\u007f)"},
  };
  for (const Case& c : cases) {
    next_ = Json(200, R"({"api_key":")" + c.jsonKey + R"("})");
    auto err = RegisterClient(url());
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message(), "invalid API key in the reply: invalid header field value") << c.name;
    EXPECT_FALSE(std::filesystem::exists(keyFile())) << c.name;
  }
  next_ = Json(200, R"({"api_key":"good key\twith tab"})");
  ASSERT_FALSE(RegisterClient(url()));
  EXPECT_EQ(*platform::ReadFile(keyFile()), "{\"api_key\":\"good key\\twith tab\"}\n");
}

}  // namespace
}  // namespace vantorel::registration
