#include "packages/client/pkg/api/http.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "packages/client/testing/test_ca.hpp"

namespace vantorel::api {
namespace {

using testing::HttpsTestServer;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TestCa;
using testing::TestRequest;
using testing::TestResponse;

// A test CA that the clients made in the test's scope trust.
class HttpClientTest : public ::testing::Test {
 protected:
  TempDir dir_;
  TestCa ca_;
  ScopedEnv trust_{"SSL_CERT_FILE", ca_.WriteCertificateFile(dir_.Path() + "/ca.pem")};
};

TEST(StatusTextTest, KeepsHttp1PhraseAndNamesHttp2Status) {
  struct Case {
    std::string line, text;
  } cases[] = {
      {"HTTP/1.1 404 Not Found", "404 Not Found"},
      {"HTTP/1.1 500 Something Odd", "500 Something Odd"},
      {"HTTP/1.0 200 ok", "200 ok"},
      {"HTTP/1.1 404", "404"},
      {"HTTP/1.1 404 ", "404 "},
      {"HTTP/2 404", "404 Not Found"},
      {"HTTP/2 503", "503 Service Unavailable"},
      {"HTTP/2 599", "599 "},
  };
  for (const Case& c : cases) EXPECT_EQ(StatusTextOf(c.line), c.text) << c.line;
}

TEST(IsJsonReplyTest, NeedsSuccessAndJsonContentType) {
  struct Case {
    int status;
    std::optional<std::string> type;
    bool json;
  } cases[] = {
      {200, "application/json", true},
      {200, "application/json; charset=utf-8", true},
      {200, "APPLICATION/JSON", true},
      {201, "text/json", true},
      {299, "application/problem+json", true},
      {200, std::nullopt, false},
      {200, "", false},
      {200, "text/html", false},
      {200, "json", false},
      {200, "json; application/xml", false},
      {204, "application/json", false},
      {302, "application/json", false},
      {404, "application/json", false},
  };
  for (const Case& c : cases) {
    Reply reply;
    reply.Status = c.status;
    if (c.type) reply.HeaderFields.emplace_back("content-type", *c.type);
    EXPECT_EQ(IsJsonReply(reply), c.json) << c.status << " " << c.type.value_or("(none)");
  }
}

TEST(HttpClientRequestTest, RefusesBadUrlsAndHeadersWithoutSending) {
  struct Case {
    std::string url;
    Headers headers;
    std::string error;
  } cases[] = {
      {"", {}, "Post \"\": unsupported protocol scheme \"\""},
      {"example.com/register",
       {},
       "Post \"example.com/register\": unsupported protocol scheme \"\""},
      {"ftp://example.com/",
       {},
       "Post \"ftp://example.com/\": unsupported protocol scheme \"ftp\""},
      {"https://example.com/",
       {{"X-Api-Key", "key\r\nX-Injected: 1"}},
       "Post \"https://example.com/\": invalid header field value for \"X-Api-Key\""},
  };
  HttpClient client;
  for (const Case& c : cases) {
    errors::Result<Reply> reply = client.Do("POST", c.url, c.headers);
    ASSERT_FALSE(reply.ok()) << c.url;
    EXPECT_EQ(reply.error().Message(), c.error);
  }
}

// Answers /hop/<n>/<redirects> with a redirect to /hop/<n+1>/... until n
// reaches <redirects>, then with 200.
TestResponse hops(const TestRequest& request) {
  int n = 0, redirects = 0;
  std::sscanf(request.target.c_str(), "/hop/%d/%d", &n, &redirects);
  if (n < redirects) {
    return {302,
            "",
            {{"Location", "/hop/" + std::to_string(n + 1) + "/" + std::to_string(redirects)}},
            "",
            {}};
  }
  return {200, "", {}, "arrived", {}};
}

TEST_F(HttpClientTest, FollowsNineRedirectsButNotTen) {
  HttpsTestServer server(ca_, hops);
  HttpClient client;
  errors::Result<Reply> reply = client.Do("GET", server.BaseUrl() + "/hop/0/9");
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  EXPECT_EQ(reply->Body, "arrived");
  EXPECT_EQ(server.Requests().size(), 10u);

  reply = client.Do("GET", server.BaseUrl() + "/hop/0/10");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().Message(),
            "Get \"" + server.BaseUrl() + "/hop/10/10\": stopped after 10 redirects");
  EXPECT_EQ(server.Requests().size(), 20u);
}

TEST_F(HttpClientTest, RedirectKeepsOrDropsMethodAndBodyAndCarriesCookies) {
  struct Case {
    int status;
    std::string method, body;
  } cases[] = {{301, "GET", ""},
               {302, "GET", ""},
               {303, "GET", ""},
               {307, "POST", "{}"},
               {308, "POST", "{}"}};
  for (const Case& c : cases) {
    HttpsTestServer server(ca_, [&](const TestRequest& request) {
      if (request.target == "/start") {
        return TestResponse{c.status, "", {{"Location", "/next"}, {"Set-Cookie", "hop=1"}}, "", {}};
      }
      return TestResponse{};
    });
    HttpClient client;
    errors::Result<Reply> reply = client.Do("POST", server.BaseUrl() + "/start",
                                            {{"Content-Type", "application/json"}}, "{}");
    ASSERT_TRUE(reply.ok()) << reply.error().Message();
    std::vector<TestRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    const TestRequest& next = requests[1];
    EXPECT_EQ(next.target, "/next");
    EXPECT_EQ(next.method, c.method) << c.status;
    EXPECT_EQ(next.body, c.body) << c.status;
    bool hasBody = !c.body.empty();
    EXPECT_EQ(next.Header("Content-Type").has_value(), hasBody) << c.status;
    EXPECT_EQ(next.Header("Content-Length").has_value(), hasBody) << c.status;
    EXPECT_EQ(next.Header("Cookie"), "hop=1") << c.status;
  }
}

TEST_F(HttpClientTest, RedirectWithoutLocationIsTheFinalReply) {
  HttpsTestServer server(ca_, [](const TestRequest&) { return TestResponse{302, "", {}, "", {}}; });
  HttpClient client;
  errors::Result<Reply> reply = client.Do("GET", server.BaseUrl() + "/");
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  EXPECT_EQ(reply->Status, 302);
  EXPECT_EQ(reply->StatusText, "302 Found");
}

TEST_F(HttpClientTest, UntrustedCertificateFails) {
  TestCa stranger;
  HttpsTestServer server(stranger, [](const TestRequest&) { return TestResponse{}; });
  HttpClient client;
  errors::Result<Reply> reply = client.Do("GET", server.BaseUrl() + "/x");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().Message().rfind("Get \"" + server.BaseUrl() + "/x\": ", 0), 0u)
      << reply.error().Message();
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(HttpClientTest, ServerThatNeverAnswersFailsAtTheExchangeLimit) {
  HttpsTestServer server(ca_, [](const TestRequest&) {
    return TestResponse{200, "", {}, "", std::chrono::hours(1)};
  });
  HttpOptions options;
  options.ExchangeTimeout = std::chrono::milliseconds(500);
  HttpClient client({}, options);
  errors::Result<Reply> reply = client.Do("GET", server.BaseUrl() + "/slow");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().Message().rfind("Get \"" + server.BaseUrl() + "/slow\": ", 0), 0u)
      << reply.error().Message();
}

TEST_F(HttpClientTest, StalledTlsHandshakeFailsAtItsLimit) {
  // A listener that never accepts: the kernel completes the TCP connect, and
  // the TLS handshake then gets no answer.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

  HttpOptions options;
  options.TlsHandshakeTimeout = std::chrono::milliseconds(300);
  options.ExchangeTimeout = std::chrono::seconds(30);
  HttpClient client({}, options);
  std::string url = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
  errors::Result<Reply> reply = client.Do("GET", url);
  ::close(listener);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().Message(), "Get \"" + url + "\": TLS handshake timeout");
}

TEST_F(HttpClientTest, ProxyComesFromTheEnvironment) {
  // The proxy refuses every tunnel, so a proxied call shows up as a recorded
  // CONNECT; a direct one to the unroutable test address never reaches it.
  HttpsTestServer proxy(
      ca_,
      [](const TestRequest&) {
        return TestResponse{403, "", {}, "", {}};
      },
      false);
  std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.Port());
  const std::string remote = "https://192.0.2.1/api";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string url;
    bool proxied;
  } cases[] = {
      {"upper case", {{"HTTPS_PROXY", proxyUrl}}, remote, true},
      {"lower case", {{"https_proxy", proxyUrl}}, remote, true},
      {"excluded", {{"HTTPS_PROXY", proxyUrl}, {"NO_PROXY", "192.0.2.1"}}, remote, false},
      {"http proxy only", {{"HTTP_PROXY", proxyUrl}}, remote, false},
      {"loopback",
       {{"HTTPS_PROXY", proxyUrl}},
       "https://localhost:" + std::to_string(proxy.Port()) + "/",
       false},
  };
  std::size_t connects = 0;
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const char* name :
         {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
      env.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
    HttpOptions options;
    options.ExchangeTimeout = std::chrono::seconds(1);
    HttpClient client({}, options);
    EXPECT_FALSE(client.Do("GET", c.url).ok()) << c.name;
    std::vector<TestRequest> requests = proxy.Requests();
    if (c.proxied) {
      ASSERT_EQ(requests.size(), connects + 1) << c.name;
      EXPECT_EQ(requests.back().method, "CONNECT") << c.name;
      EXPECT_EQ(requests.back().target, "192.0.2.1:443") << c.name;
      ++connects;
    }
    EXPECT_EQ(requests.size(), connects) << c.name;
  }
}

}  // namespace
}  // namespace vantorel::api
