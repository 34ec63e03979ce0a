#include "packages/client/pkg/api/http.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "packages/client/pkg/api/handle_state.hpp"
#include "packages/client/testing/curl_client.hpp"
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

TEST(AddHeadLineTest, StrayCarriageReturnsAndNulsBecomeSpaces) {
  // Only the line end goes; a carriage return or a NUL elsewhere would reach the texts (errors,
  // logs) made of the reply, and a NUL would cut them short. The lines go in as libcurl hands them
  // over, which the one built with here does not do for a NUL (it refuses the head).
  using namespace std::string_literals;
  struct Case {
    std::vector<std::string> lines;
    std::string statusLine;
    Headers fields;
  } cases[] = {
      {{"HTTP/1.1 200 O\0K\0\r\n"s}, "HTTP/1.1 200 O K ", {}},
      {{"HTTP/1.1 200 O\rK\r\r\n"s}, "HTTP/1.1 200 O K", {}},
      {{"HTTP/1.1 200 OK\r\n", "X-Note: a\0b\0c\r\n"s, "X-Next: d\r\n"},
       "HTTP/1.1 200 OK",
       {{"X-Note", "a b c"}, {"X-Next", "d"}}},
      {{"HTTP/1.1 200 OK\r\n", "X-Note: a\r\n", "  b\0c\r\n"s},
       "HTTP/1.1 200 OK",
       {{"X-Note", "a b c"}}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Transfer transfer;
    for (const std::string& line : cases[i].lines) AddHeadLine(transfer, line);
    EXPECT_EQ(transfer.statusLine, cases[i].statusLine) << "case " << i;
    EXPECT_EQ(transfer.headers, cases[i].fields) << "case " << i;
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

TEST_F(HttpClientTest, BareCarriageReturnsInTheReplyHeadBecomeSpaces) {
  // A carriage return ends a line only before a line feed; one elsewhere would reach the texts
  // (errors, logs) made of the reply.
  HttpsTestServer server(ca_, [](const TestRequest&) {
    return TestResponse{200, "OK\r,\"x", {{"X-Note", "a\rb"}}, "", {}};
  });
  HttpClient client;
  errors::Result<Reply> reply = client.Do("GET", server.BaseUrl() + "/");
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  EXPECT_EQ(reply->StatusText, "200 OK ,\"x");
  EXPECT_EQ(reply->Header("X-Note"), std::optional<std::string>("a b"));
}

// A TCP listener on 127.0.0.1 at a free port, closed when it goes.
struct LoopbackListener {
  LoopbackListener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port = ntohs(address.sin_port);
  }
  ~LoopbackListener() {
    if (fd >= 0) ::close(fd);
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  bool Ok() const { return port != 0; }
  // Accepts and closes a connection that is waiting or arrives within `wait`.
  bool TakeConnection(std::chrono::milliseconds wait) const {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(wait.count())) != 1) return false;
    int connection = ::accept(fd, nullptr, nullptr);
    if (connection < 0) return false;
    ::close(connection);
    return true;
  }
  // A thread that accepts one connection, reads the request and sends `reply` as it is.
  std::thread AnswerOnce(std::string reply) const {
    return std::thread([fd = fd, reply = std::move(reply)] {
      int connection = ::accept(fd, nullptr, nullptr);
      if (connection < 0) return;
      char request[4096];
      [[maybe_unused]] auto read = ::recv(connection, request, sizeof request, 0);
      [[maybe_unused]] auto sent = ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(connection);
    });
  }

  int fd = -1;
  std::uint16_t port = 0;
};

TEST_F(HttpClientTest, AReplyWhoseStatusLineCannotBeReadIsAnError) {
  // libcurl passes "HTTP/200 OK" on with a status of 0; the caller must not take it as a reply.
  LoopbackListener listener;
  ASSERT_TRUE(listener.Ok());
  std::thread server = listener.AnswerOnce("HTTP/200 OK\r\nContent-Length: 0\r\n\r\n");

  HttpClient client;
  std::string url = "http://127.0.0.1:" + std::to_string(listener.port) + "/";
  errors::Result<Reply> reply = client.Do("GET", url);
  server.join();
  ASSERT_FALSE(reply.ok()) << reply->Status;
  EXPECT_EQ(reply.error().Message(), "Get \"" + url + "\": malformed HTTP status line");
}

TEST_F(HttpClientTest, ANulInTheReplyHeadNeverReachesTheCaller) {
  // The libcurl built with here refuses such a head itself; one that hands the lines over gets a
  // space in the NUL's place (see AddHeadLineTest). Either way the caller sees no NUL, and never
  // a reply cut short at one.
  using namespace std::string_literals;
  struct Case {
    std::string head, statusText, note;  // what a reply would hold
  } cases[] = {
      {"HTTP/1.1 200 O\0K\r\nX-Note: a\r\nContent-Length: 2\r\n\r\nok"s, "200 O K", "a"},
      {"HTTP/1.1 200 OK\r\nX-Note: a\0b\r\nContent-Length: 2\r\n\r\nok"s, "200 OK", "a b"},
  };
  for (const Case& c : cases) {
    LoopbackListener listener;
    ASSERT_TRUE(listener.Ok());
    SCOPED_TRACE(c.note);
    std::thread server = listener.AnswerOnce(c.head);
    HttpClient client;
    const std::string url = "http://127.0.0.1:" + std::to_string(listener.port) + "/";
    errors::Result<Reply> reply = client.Do("GET", url);
    server.join();
    if (reply.ok()) {
      EXPECT_EQ(reply->StatusText, c.statusText);
      EXPECT_EQ(reply->Header("X-Note"), std::optional<std::string>(c.note));
      EXPECT_EQ(reply->Body, "ok");
    } else {
      const std::string& text = reply.error().Message();
      EXPECT_EQ(text.rfind("Get \"" + url + "\": ", 0), 0u) << text;
      EXPECT_EQ(text.find('\0'), std::string::npos) << text;
    }
  }
}

TEST_F(HttpClientTest, AFoldedFirstFieldLineOnAReusedConnectionIsAnError) {
  // Two requests over one kept-alive connection; the second reply's first field line is folded,
  // so it has no field to continue. The connection is reused, and the reply is refused without
  // touching anything left of the first one.
  LoopbackListener listener;
  ASSERT_TRUE(listener.Ok());
  std::atomic<int> accepted{0};
  std::thread server([&accepted, fd = listener.fd] {
    const std::string replies[] = {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-First: 1\r\n\r\nok",
                                   "HTTP/1.1 200 OK\r\n X-Folded: a\r\nContent-Length: 0\r\n\r\n"};
    int connection = ::accept(fd, nullptr, nullptr);
    if (connection < 0) return;
    ++accepted;
    for (const std::string& reply : replies) {
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        auto n = ::recv(connection, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      [[maybe_unused]] auto sent = ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    ::close(connection);
  });

  HttpClient client;
  std::string url = "http://127.0.0.1:" + std::to_string(listener.port) + "/";
  errors::Result<Reply> first = client.Do("GET", url);
  errors::Result<Reply> second = client.Do("GET", url);
  server.join();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->Body, "ok");
  ASSERT_FALSE(second.ok()) << second->Status;
  EXPECT_EQ(second.error().Message(), "Get \"" + url + "\": malformed HTTP response header");
  EXPECT_EQ(accepted.load(), 1);
}

TEST_F(HttpClientTest, FoldedAndNamelessFieldLinesAddNoField) {
  // A line that begins with a space or tab continues the field before it (obsolete line folding);
  // one with nothing before its colon names no field.
  HttpsTestServer server(ca_, [](const TestRequest&) {
    return TestResponse{
        200, "", {{"X-Folded", "a\r\n  Set-Cookie: b"}, {"X-Next", "c\r\n: d"}}, "", {}};
  });
  HttpClient client;
  errors::Result<Reply> reply = client.Do("GET", server.BaseUrl() + "/");
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  EXPECT_EQ(reply->Header("X-Folded"), std::optional<std::string>("a Set-Cookie: b"));
  EXPECT_EQ(reply->Header("Set-Cookie"), std::nullopt);
  EXPECT_EQ(reply->Header("X-Next"), std::optional<std::string>("c"));
  for (const auto& [name, value] : reply->HeaderFields) EXPECT_FALSE(name.empty()) << value;
}

// The first server redirects /start to the Location a case gives and sets a
// cookie on the way; the destination server answers /next with 200 and /bounce
// with a redirect back to the first server.
TEST_F(HttpClientTest, RedirectOffTheOriginLeavesTheDefaultHeadersBehind) {
  const Headers key = {{"X-Api-Key", "secret-key"}};
  struct Case {
    std::string name;
    int status;
    std::string method;
    // How the Location is written, from the first server's and the other
    // server's base URLs; "other" picks where the requests are looked for.
    std::function<std::string(const std::string& first, const std::string& other)> location;
    bool other;
    bool key, cookie;
  } cases[] = {
      {"relative", 302, "GET", [](auto&, auto&) { return "/next"; }, false, true, true},
      {"same origin, host in upper case", 302, "GET",
       [](const std::string& first, auto&) {
         return "https://LOCALHOST" + first.substr(first.rfind(':')) + "/next";
       },
       false, true, true},
      {"another port", 302, "GET", [](auto&, const std::string& other) { return other + "/next"; },
       true, false, true},
      {"another port, body repeated", 307, "POST",
       [](auto&, const std::string& other) { return other + "/next"; }, true, false, true},
      {"another host", 302, "GET",
       [](const std::string& first, auto&) {
         return "https://127.0.0.1" + first.substr(first.rfind(':')) + "/next";
       },
       false, false, false},
      {"away and back", 302, "GET",
       [](auto&, const std::string& other) { return other + "/bounce"; }, false, false, true},
  };
  for (const Case& c : cases) {
    std::string firstUrl, otherUrl;
    HttpsTestServer first(ca_, [&](const TestRequest& request) {
      if (request.target == "/start") {
        return TestResponse{c.status,
                            "",
                            {{"Location", c.location(firstUrl, otherUrl)}, {"Set-Cookie", "hop=1"}},
                            "",
                            {}};
      }
      return TestResponse{};
    });
    HttpsTestServer other(ca_, [&](const TestRequest& request) {
      if (request.target == "/bounce")
        return TestResponse{302, "", {{"Location", firstUrl + "/next"}}, "", {}};
      return TestResponse{};
    });
    firstUrl = first.BaseUrl();
    otherUrl = other.BaseUrl();
    HttpClient client(key);
    std::string body = c.method == "POST" ? "{}" : "";
    errors::Result<Reply> reply =
        client.Do(c.method, firstUrl + "/start", {{"Content-Type", "application/json"}}, body);
    ASSERT_TRUE(reply.ok()) << c.name << ": " << reply.error().Message();
    EXPECT_EQ(first.Requests().front().Header("X-Api-Key"), "secret-key") << c.name;
    std::vector<TestRequest> arrived = (c.other ? other : first).Requests();
    ASSERT_FALSE(arrived.empty()) << c.name;
    const TestRequest& last = arrived.back();
    EXPECT_EQ(last.target, "/next") << c.name;
    EXPECT_EQ(last.method, c.method) << c.name;
    EXPECT_EQ(last.body, body) << c.name;
    EXPECT_EQ(last.Header("X-Api-Key").has_value(), c.key) << c.name;
    // Cookies follow their host, whatever the port.
    EXPECT_EQ(last.Header("Cookie").has_value(), c.cookie) << c.name;
  }
}

TEST_F(HttpClientTest, RedirectFromHttpsToHttpIsRefused) {
  HttpsTestServer plain(
      ca_, [](const TestRequest&) { return TestResponse{}; }, false);
  const std::string target = plain.BaseUrl() + "/next";
  for (int status : {302, 307}) {
    HttpsTestServer server(ca_, [&](const TestRequest&) {
      return TestResponse{status, "", {{"Location", target}}, "", {}};
    });
    // Registration's client has no default headers; the refusal holds for it
    // just the same, as its reply carries a new key.
    for (const Headers& defaults : {Headers{{"X-Api-Key", "secret-key"}}, Headers{}}) {
      HttpClient client(defaults);
      errors::Result<Reply> reply = client.Do("POST", server.BaseUrl() + "/start", {}, "{}");
      ASSERT_FALSE(reply.ok()) << status;
      EXPECT_EQ(reply.error().Message(),
                "Post \"" + target + "\": redirect from https to http refused")
          << status;
    }
  }
  EXPECT_TRUE(plain.Requests().empty());

  // The other way round is an upgrade, followed, though to another origin.
  HttpsTestServer secure(ca_, [](const TestRequest&) { return TestResponse{}; });
  HttpsTestServer upgrading(
      ca_,
      [&](const TestRequest&) {
        return TestResponse{302, "", {{"Location", secure.BaseUrl() + "/next"}}, "", {}};
      },
      false);
  HttpClient client(Headers{{"X-Api-Key", "secret-key"}});
  errors::Result<Reply> reply = client.Do("GET", upgrading.BaseUrl() + "/start");
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  ASSERT_EQ(secure.Requests().size(), 1u);
  EXPECT_FALSE(secure.Requests()[0].Header("X-Api-Key").has_value());
}

TEST_F(HttpClientTest, ServerOfferingOnlyTls11IsRefused) {
  HttpsTestServer server(ca_, [](const TestRequest&) { return TestResponse{}; });
  server.OfferOnlyTls11();
  const std::string url = server.BaseUrl() + "/x";

  // A client that still accepts TLS 1.1 gets through, so the server does
  // speak it.
  CURLcode code =
      testing::CurlFetch({.url = url, .caFile = dir_.Path() + "/ca.pem", .allowTls11 = true})
          .result;
  ASSERT_EQ(code, CURLE_OK) << curl_easy_strerror(code);
  ASSERT_EQ(server.Requests().size(), 1u);

  HttpClient client(Headers{{"X-Api-Key", "secret-key"}});
  errors::Result<Reply> reply = client.Do("GET", url);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().Message().rfind("Get \"" + url + "\": ", 0), 0u)
      << reply.error().Message();
  EXPECT_NE(reply.error().Message().find("protocol version"), std::string::npos)
      << reply.error().Message();
  EXPECT_EQ(server.Requests().size(), 1u);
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
  EXPECT_FALSE(reply.error().Is(TimedOut())) << "a refusal at once is no time-out";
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
  EXPECT_TRUE(reply.error().Is(TimedOut())) << "a controller that hangs is told apart";
}

TEST_F(HttpClientTest, StalledTlsHandshakeFailsAtItsLimit) {
  // A listener that never accepts: the kernel completes the TCP connect, and
  // the TLS handshake then gets no answer.
  LoopbackListener listener;
  ASSERT_TRUE(listener.Ok());

  HttpOptions options;
  options.TlsHandshakeTimeout = std::chrono::milliseconds(300);
  options.ExchangeTimeout = std::chrono::seconds(30);
  HttpClient client({}, options);
  std::string url = "https://127.0.0.1:" + std::to_string(listener.port) + "/";
  errors::Result<Reply> reply = client.Do("GET", url);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().Message(), "Get \"" + url + "\": TLS handshake timeout");
  EXPECT_TRUE(reply.error().Is(TimedOut()));
}

TEST_F(HttpClientTest, ProxyComesFromTheEnvironment) {
  // The proxy refuses every tunnel, so a proxied call shows up as a recorded CONNECT. The remote
  // is a listener on 127.0.0.1 named by its IPv4-mapped address, which the client does not count
  // as loopback, so the proxy settings apply to it; a direct call lands on the listener, and a
  // packet never goes past the loopback interface either way.
  HttpsTestServer proxy(
      ca_,
      [](const TestRequest&) {
        return TestResponse{403, "", {}, "", {}};
      },
      false);
  LoopbackListener listener;
  ASSERT_TRUE(listener.Ok());
  const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.Port());
  const std::string mapped = "::ffff:127.0.0.1";
  const std::string authority = "[" + mapped + "]:" + std::to_string(listener.port);
  const std::string remote = "https://" + authority + "/api";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string url;
    bool proxied, direct;  // whether the proxy, the listener got the call
  } cases[] = {
      {"upper case", {{"HTTPS_PROXY", proxyUrl}}, remote, true, false},
      {"lower case", {{"https_proxy", proxyUrl}}, remote, true, false},
      {"excluded", {{"HTTPS_PROXY", proxyUrl}, {"NO_PROXY", mapped}}, remote, false, true},
      {"excluded among others",
       {{"HTTPS_PROXY", proxyUrl}, {"no_proxy", "controller.test, " + mapped}},
       remote,
       false,
       true},
      {"http proxy only", {{"HTTP_PROXY", proxyUrl}}, remote, false, true},
      {"loopback",
       {{"HTTPS_PROXY", proxyUrl}},
       "https://localhost:" + std::to_string(proxy.Port()) + "/",
       false,
       false},
  };
  std::size_t connects = 0;
  for (const Case& c : cases) {
    testing::ScopedProxyEnv env(c.env);
    HttpOptions options;
    // The listener never answers the TLS handshake.
    options.TlsHandshakeTimeout = std::chrono::milliseconds(200);
    options.ExchangeTimeout = std::chrono::seconds(5);
    HttpClient client({}, options);
    EXPECT_FALSE(client.Do("GET", c.url).ok()) << c.name;
    std::vector<TestRequest> requests = proxy.Requests();
    if (c.proxied) {
      ASSERT_EQ(requests.size(), connects + 1) << c.name;
      EXPECT_EQ(requests.back().method, "CONNECT") << c.name;
      EXPECT_EQ(requests.back().target, authority) << c.name;
      ++connects;
    }
    EXPECT_EQ(requests.size(), connects) << c.name;
    // A direct call connected before Do returned; wait only for one that is expected.
    EXPECT_EQ(listener.TakeConnection(c.direct ? std::chrono::seconds(5) : std::chrono::seconds(0)),
              c.direct)
        << c.name;
  }
}

}  // namespace
}  // namespace vantorel::api
