#include "packages/client/pkg/api/curl_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "packages/client/pkg/types/json.hpp"
#include "packages/client/runtime/task.hpp"
#include "packages/client/testing/gzip.hpp"
#include "packages/client/testing/test_ca.hpp"

namespace vantorel::api {
namespace {

using testing::Gzip;
using testing::HttpsTestServer;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TestCa;
using testing::TestRequest;
using testing::TestResponse;

const std::string kKey = "k3y/with+odd=chars";
const types::Event kStartEvent{"info", "proxy.start", "Proxy service has started"};

// Runs one of the four operations and gives its error (none on success).
using Operation = std::function<errors::Error(Client&)>;
const Operation kGetConfig = [](Client& c) {
  auto r = c.GetConfig();
  return r.ok() ? errors::Error() : r.error();
};
const Operation kGetCertificates = [](Client& c) {
  auto r = c.GetCertificates();
  return r.ok() ? errors::Error() : r.error();
};
const Operation kSendEvent = [](Client& c) { return c.SendEvent(kStartEvent); };
const Operation kSendHeartbeat = [](Client& c) { return c.SendHeartbeat(); };

TestResponse json(std::string body) {
  return TestResponse{200, "", {{"Content-Type", "application/json"}}, std::move(body), {}};
}

// A controller under /api/client, trusted through SSL_CERT_FILE.
class CurlClientTest : public ::testing::Test {
 protected:
  void serve(HttpsTestServer::Handler handler) {
    server_ = std::make_unique<HttpsTestServer>(ca_, std::move(handler));
  }
  CurlClient makeClient(const std::string& key = kKey) {
    return CurlClient(server_->BaseUrl() + "/api/client", key);
  }

  TempDir dir_;
  TestCa ca_;
  ScopedEnv trust_{"SSL_CERT_FILE", ca_.WriteCertificateFile(dir_.Path() + "/ca.pem")};
  std::unique_ptr<HttpsTestServer> server_;
};

TEST_F(CurlClientTest, SendsExactlyTheProtocolsRequests) {
  serve([](const TestRequest& request) {
    return request.method == "GET" ? json("{}") : TestResponse{};
  });
  CurlClient client = makeClient();
  for (const Operation& operation : {kGetConfig, kGetCertificates, kSendEvent, kSendHeartbeat}) {
    errors::Error error = operation(client);
    EXPECT_FALSE(error) << error.Message();
  }

  struct Expected {
    std::string method, target;
    std::optional<std::string> contentType, contentLength;
    std::string body;
  } expected[] = {
      {"GET", "/api/client/configuration", std::nullopt, std::nullopt, ""},
      {"GET", "/api/client/certificates", std::nullopt, std::nullopt, ""},
      {"POST", "/api/client/event", "application/json", "79",
       R"({"eventType":"info","code":"proxy.start","details":"Proxy service has started"})"},
      {"POST", "/api/client/heartbeat", std::nullopt, "0", ""},
  };
  std::vector<TestRequest> requests = server_->Requests();
  ASSERT_EQ(requests.size(), 4u);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const TestRequest& got = requests[i];
    const Expected& want = expected[i];
    SCOPED_TRACE(want.target);
    EXPECT_EQ(got.method, want.method);
    EXPECT_EQ(got.target, want.target);
    EXPECT_EQ(got.Header("X-Api-Key"), kKey);
    EXPECT_EQ(got.Header("Accept-Encoding"), "gzip");
    EXPECT_TRUE(got.Header("User-Agent").has_value());
    EXPECT_EQ(got.Header("Host"), "localhost:" + std::to_string(server_->Port()));
    EXPECT_EQ(got.Header("Authorization"), std::nullopt);
    EXPECT_EQ(got.Header("Accept"), std::nullopt);
    EXPECT_EQ(got.Header("Content-Type"), want.contentType);
    EXPECT_EQ(got.Header("Content-Length"), want.contentLength);
    EXPECT_EQ(got.body, want.body);
  }
}

TEST_F(CurlClientTest, DecodesConfigurationReplies) {
  const std::string full =
      R"({"server_name":"app.example","server_port":8443,"target_url":"http://10.0.0.5:8080","target_port":8080})";
  types::RemoteConfig decoded{"app.example", 8443, "http://10.0.0.5:8080", 8080};
  types::RemoteConfig scratch;
  std::string emptyBodyError = types::FromJson("", scratch).Message();
  ASSERT_FALSE(emptyBodyError.empty());

  struct Case {
    std::string name;
    TestResponse reply;
    std::optional<types::RemoteConfig> config;  // else: the error text
    std::string error;
  } cases[] = {
      {"charset",
       {200, "", {{"Content-Type", "application/json; charset=utf-8"}}, full, {}},
       decoded,
       ""},
      {"no target_url",
       json(R"({"server_name":"app.example","server_port":8443,"target_port":8080})"),
       types::RemoteConfig{"app.example", 8443, "", 8080}, ""},
      {"gzip",
       {200, "", {{"Content-Type", "text/json"}, {"Content-Encoding", "gzip"}}, Gzip(full), {}},
       decoded,
       ""},
      {"empty body",
       {200, "", {{"Content-Type", "APPLICATION/JSON"}}, "", {}},
       std::nullopt,
       emptyBodyError},
      {"404 with JSON body",
       {404, "Not Found", {{"Content-Type", "application/json"}}, full, {}},
       std::nullopt,
       "failed to get config: 404 Not Found"},
      {"html page",
       {200, "", {{"Content-Type", "text/html"}}, "<html></html>", {}},
       std::nullopt,
       "failed to get config: unexpected reply 200 OK of type \"text/html\""},
      {"no content",
       {204, "", {}, "", {}},
       std::nullopt,
       "failed to get config: unexpected reply 204 No Content without Content-Type"},
      {"redirect without Location",
       {302, "", {}, "", {}},
       std::nullopt,
       "failed to get config: unexpected reply 302 Found without Content-Type"},
  };
  for (const Case& c : cases) {
    serve([&](const TestRequest&) { return c.reply; });
    CurlClient client = makeClient();
    errors::Result<types::RemoteConfig> got = client.GetConfig();
    if (c.config) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, *c.config) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
    }
  }
}

TEST_F(CurlClientTest, ErrorStatusesAndUndecodableRepliesFailEachOperation) {
  struct Case {
    Operation operation;
    TestResponse reply;
    std::string error;
  } cases[] = {
      {kSendHeartbeat,
       {500, "Internal Server Error", {}, "oops", {}},
       "failed to send heartbeat: 500 Internal Server Error"},
      {kSendEvent, {400, "Bad Event", {}, "", {}}, "failed to send event: 400 Bad Event"},
      {kGetCertificates,
       {403, "Forbidden", {{"Content-Type", "application/json"}}, "{}", {}},
       "failed to get certificates: 403 Forbidden"},
      {kGetCertificates,
       {204, "", {}, "", {}},
       "failed to get certificates: unexpected reply 204 No Content without Content-Type"},
  };
  for (const Case& c : cases) {
    serve([&](const TestRequest&) { return c.reply; });
    CurlClient client = makeClient();
    EXPECT_EQ(c.operation(client).Message(), c.error);
  }
}

TEST_F(CurlClientTest, CookieFromConfigurationGoesWithNextHeartbeat) {
  serve([](const TestRequest& request) {
    if (request.target == "/api/client/configuration") {
      TestResponse reply = json("{}");
      reply.headers.emplace_back("Set-Cookie", "session=abc; Path=/; HttpOnly");
      return reply;
    }
    return TestResponse{};
  });
  CurlClient client = makeClient();
  ASSERT_TRUE(client.GetConfig().ok());
  ASSERT_FALSE(client.SendHeartbeat());
  std::vector<TestRequest> requests = server_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Header("Cookie"), std::nullopt);
  EXPECT_EQ(requests[1].Header("Cookie"), "session=abc");
}

TEST_F(CurlClientTest, KeyThatWouldInjectHeadersIsRefused) {
  serve([](const TestRequest&) { return TestResponse{}; });
  CurlClient client = makeClient("key\r\nX-Other: 1");
  EXPECT_EQ(client.SendHeartbeat().Message(),
            "Post \"" + server_->BaseUrl() +
                "/api/client/heartbeat\": invalid header field value for \"X-Api-Key\"");
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(CurlClientTest, TasksShareOneClient) {
  std::atomic<int> served{0};
  serve([&](const TestRequest& request) {
    TestResponse reply =
        request.method == "GET" ? json(R"({"certificate":"pem"})") : TestResponse{};
    reply.headers.emplace_back("Set-Cookie", "n=" + std::to_string(++served));
    return reply;
  });
  CurlClient client = makeClient();
  std::atomic<int> failures{0};
  {
    std::vector<runtime::Task> tasks;
    for (const Operation& operation : {kGetConfig, kGetCertificates, kSendEvent, kSendHeartbeat}) {
      tasks.emplace_back([&, operation] {
        for (int i = 0; i < 8; ++i) {
          if (operation(client)) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(server_->Requests().size(), 32u);
}

}  // namespace
}  // namespace vantorel::api
