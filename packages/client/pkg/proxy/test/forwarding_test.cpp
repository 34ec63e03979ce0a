#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "packages/client/pkg/proxy/test/harness.hpp"
#include "packages/client/testing/gzip.hpp"
#include "packages/client/testing/http2_frame_client.hpp"
#include "packages/client/testing/log_capture.hpp"

namespace vantorel::proxy {
namespace {

using testing::Answer;
using testing::BackendConnection;
using testing::BackendRequest;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Optional;
using testing::ProxyUnderTest;
using testing::RawBackend;
using ::testing::StartsWith;
using vantorel::testing::Gzip;
using vantorel::testing::RawClient;

std::string okAnswer(std::string_view body = "ok") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

struct Http2Answer {
  std::string status;
  std::string body;
};

// Sends a CONNECT for `authority` without a body over HTTP/2 to 127.0.0.1:port and reads its
// answer; gives up after 10 seconds.
Http2Answer http2Connect(std::uint16_t port, const std::string& authority) {
  using Client = vantorel::testing::Http2FrameClient;
  Client client(port);
  client.Start();
  client.Request(1, "CONNECT", "", {}, /*endStream=*/true, authority);
  Http2Answer answer;
  while (auto frame = client.Next()) {
    if (frame->stream != 1) continue;
    if (frame->type == Client::kHeaders && answer.status.empty()) {
      answer.status = frame->headers[":status"];
    }
    if (frame->type == Client::kData) answer.body += frame->payload;
    if (frame->type == Client::kRstStream || (frame->flags & Client::kEndStream) != 0) break;
  }
  return answer;
}

TEST(Forwarding, ChecksTheHostAgainstTheServerName) {
  RawBackend backend(RawBackend::Answering([](const BackendRequest&) { return okAnswer(); }));
  ProxyUnderTest proxy("app.example", backend.Url());
  struct Case {
    std::string host;
    long status;
  };
  const Case cases[] = {
      {"APP.Example:8443", 200}, {"app.example", 200},       {"app.example.other", 403},
      {"[::1]:8443", 403},       {"other:app.example", 403}, {"\xC3\xA0pp.example", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    vantorel::testing::LogCapture logs;
    Answer answer = proxy.Fetch("/x?y", {"Host: " + c.host});
    EXPECT_EQ(answer.status, c.status);
    std::vector<std::string> expectedLogs = {"INFO Handling request method=GET url=/x?y"};
    if (c.status == 200) {
      EXPECT_THAT(answer.All("X-Forwarded-Host"), ElementsAre(c.host));
      EXPECT_EQ(answer.body, "ok");
    } else {
      EXPECT_THAT(answer.All("X-Forwarded-Host"), IsEmpty());
      EXPECT_EQ(answer.body, "Invalid host\n");
      EXPECT_THAT(answer.Get("Content-Type"), Optional(std::string("text/plain; charset=utf-8")));
      EXPECT_THAT(answer.Get("X-Content-Type-Options"), Optional(std::string("nosniff")));
      expectedLogs.push_back("WARN Invalid host host=" + c.host);
    }
    EXPECT_EQ(logs.Messages(), expectedLogs);
  }
}

TEST(Forwarding, LogsRequestUrlsWithoutTheirPasswords) {
  RawBackend backend(RawBackend::Answering([](const BackendRequest&) { return okAnswer(); }));
  ProxyUnderTest proxy("app.example", backend.Url());
  vantorel::testing::LogCapture logs;
  Answer answer =
      proxy.Fetch("/login?next=https://user:secret@other.example/", {"Host: app.example"});
  EXPECT_EQ(answer.status, 200);
  EXPECT_THAT(logs.Messages(), ElementsAre("INFO Handling request method=GET "
                                           "url=\"/login?next=https://user:***@other.example/\""));
}

TEST(Forwarding, ComparesAMissingOrBracketedHostAsItsFirstPiece) {
  RawBackend backend(RawBackend::Answering([](const BackendRequest&) { return okAnswer(); }));
  struct Case {
    std::string serverName;
    std::string request;
    std::string status;
  };
  const Case cases[] = {
      {"", "GET / HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK"},
      {"app.example", "GET / HTTP/1.0\r\n\r\n", "HTTP/1.1 403 Forbidden"},
      {"[", "GET / HTTP/1.1\r\nHost: [::1]:8443\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK"},
  };
  for (const Case& c : cases) {
    ProxyUnderTest proxy(c.serverName, backend.Url());
    RawClient client(proxy.Port(), proxy.CaFile());
    client.Send(c.request);
    EXPECT_THAT(client.ReadAll(), StartsWith(c.status)) << c.serverName;
  }
}

TEST(Forwarding, SendsTheRewrittenRequestAndRelaysTheAnswer) {
  std::promise<BackendRequest> seen;
  RawBackend backend(RawBackend::Answering([&](const BackendRequest& request) {
    seen.set_value(request);
    return std::string(
        "HTTP/1.1 201 Created\r\nContent-Length: 4\r\nConnection: X-Answer-Hop\r\n"
        "X-Answer-Hop: 1\r\nKeep-Alive: timeout=5\r\nX-Forwarded-Host: backend.example\r\n"
        "X-Kept: yes\r\n\r\ndone");
  }));
  ProxyUnderTest proxy("localhost", backend.Url("/base?k=v"));
  Answer answer = proxy.Fetch(
      "/x?a=1&b",
      {"X-Forwarded-For: 1.2.3.4", "X-Forwarded-For: 5.6.7.8", "Connection: X-Hop, keep-alive",
       "X-Hop: 1", "Keep-Alive: 300", "Proxy-Authorization: secret", "Te: trailers, deflate",
       "X-Forwarded-Host: client.example", "X-Forwarded-Proto: http", "Forwarded: for=1.1.1.1",
       "User-Agent:"},
      "POST", "payload");
  BackendRequest request = seen.get_future().get();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/base/x?a=1&b");
  EXPECT_THAT(request.All("Host"), ElementsAre("127.0.0.1:" + std::to_string(backend.Port())));
  EXPECT_THAT(request.All("X-Forwarded-For"), ElementsAre("1.2.3.4, 5.6.7.8, 127.0.0.1"));
  for (const char* gone : {"X-Hop", "Keep-Alive", "Proxy-Authorization", "User-Agent", "Connection",
                           "Upgrade", "Transfer-Encoding"}) {
    EXPECT_THAT(request.All(gone), IsEmpty()) << gone;
  }
  EXPECT_THAT(request.All("Te"), ElementsAre("trailers"));
  EXPECT_THAT(request.All("X-Forwarded-Host"), ElementsAre("client.example"));
  EXPECT_THAT(request.All("X-Forwarded-Proto"), ElementsAre("http"));
  EXPECT_THAT(request.All("Forwarded"), ElementsAre("for=1.1.1.1"));
  EXPECT_THAT(request.All("Accept-Encoding"), ElementsAre("gzip"));
  EXPECT_EQ(request.body, "payload");

  EXPECT_EQ(answer.status, 201);
  EXPECT_EQ(answer.body, "done");
  EXPECT_THAT(answer.All("X-Forwarded-Host"),
              ElementsAre("localhost:" + std::to_string(proxy.Port()), "backend.example"));
  EXPECT_THAT(answer.All("X-Answer-Hop"), IsEmpty());
  EXPECT_THAT(answer.All("Keep-Alive"), IsEmpty());
  EXPECT_THAT(answer.All("X-Kept"), ElementsAre("yes"));
}

TEST(Forwarding, StreamsRequestBodiesOfEveryDeclaredKind) {
  std::vector<BackendRequest> requests;
  std::mutex mutex;
  RawBackend backend(RawBackend::Answering([&](const BackendRequest& request) {
    std::lock_guard lock(mutex);
    requests.push_back(request);
    return okAnswer();
  }));
  ProxyUnderTest proxy("localhost", backend.Url());
  std::string large(300 * 1024, 'z');
  EXPECT_EQ(proxy.Fetch("/", {}, "PUT", large).status, 200);
  EXPECT_EQ(proxy.Fetch("/", {"Transfer-Encoding: chunked"}, "POST", "chunks").status, 200);
  EXPECT_EQ(proxy.Fetch("/", {"Content-Length: 0"}, "POST").status, 200);
  std::lock_guard lock(mutex);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].body, large);
  EXPECT_THAT(requests[0].All("Content-Length"), ElementsAre(std::to_string(large.size())));
  EXPECT_EQ(requests[1].body, "chunks");
  EXPECT_THAT(requests[1].All("Transfer-Encoding"), ElementsAre("chunked"));
  EXPECT_EQ(requests[2].body, "");
  EXPECT_THAT(requests[2].All("Content-Length"), ElementsAre("0"));
}

TEST(Forwarding, AnswersBadGatewayWhenTheBackendCannotBeUsed) {
  const std::string closedPort = std::to_string(vantorel::testing::FreePort());
  struct Case {
    std::string targetUrl;
    std::string cause;
  };
  const Case cases[] = {
      {"localhost:8080", "unsupported protocol scheme \"localhost\""},
      {"", "unsupported protocol scheme \"\""},
      {"http://127.0.0.1:" + closedPort, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.targetUrl);
    ProxyUnderTest proxy("localhost", c.targetUrl);
    vantorel::testing::LogCapture logs;
    Answer answer = proxy.Fetch("/x");
    EXPECT_EQ(answer.status, 502);
    EXPECT_EQ(answer.body, "");
    EXPECT_THAT(answer.All("X-Forwarded-Host"),
                ElementsAre("localhost:" + std::to_string(proxy.Port())));
    auto messages = logs.Messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_THAT(messages[1], StartsWith("http: proxy error: " + c.cause));
  }
}

TEST(Forwarding, DecompressesGzipOnlyWhenTheProxyAskedForIt) {
  const std::string text = "compressible text, compressible text, compressible text";
  RawBackend backend(RawBackend::Answering([&](const BackendRequest& request) {
    if (request.Get("Accept-Encoding") != std::optional<std::string>("gzip")) return okAnswer(text);
    std::string body = Gzip(text);
    return "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }));
  ProxyUnderTest proxy("localhost", backend.Url());

  Answer plain = proxy.Fetch("/");
  EXPECT_EQ(plain.body, text);
  EXPECT_THAT(plain.All("Content-Encoding"), IsEmpty());
  EXPECT_THAT(plain.All("Content-Length"), IsEmpty());

  Answer asked = proxy.Fetch("/", {"Accept-Encoding: gzip"});
  EXPECT_EQ(asked.body, Gzip(text));
  EXPECT_THAT(asked.All("Content-Encoding"), ElementsAre("gzip"));

  EXPECT_EQ(proxy.Fetch("/", {"Range: bytes=0-"}).body, text);
  EXPECT_EQ(proxy.Fetch("/", {}, "HEAD").status, 200);
}

TEST(Forwarding, RelaysInterimAnswersAndTrailers) {
  std::promise<BackendRequest> seen;
  RawBackend backend([&](BackendConnection& connection) {
    auto request = connection.ReadRequest();
    seen.set_value(*request);
    connection.Write(
        "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
        "3\r\nabc\r\n0\r\nX-Sum: 42\r\n\r\n");
  });
  ProxyUnderTest proxy("localhost", backend.Url());
  RawClient client(proxy.Port(), proxy.CaFile());
  client.Send("GET / HTTP/1.1\r\nHost: localhost\r\nTe: trailers\r\n\r\n");
  std::string received = client.ReadUntil("X-Sum: 42\r\n\r\n");
  EXPECT_THAT(received, StartsWith("HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"
                                   "HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(received, HasSubstr("\r\nTrailer: X-Sum\r\n"));
  EXPECT_THAT(received, EndsWith("\r\n\r\n3\r\nabc\r\n0\r\nX-Sum: 42\r\n\r\n"));
  EXPECT_THAT(seen.get_future().get().All("Te"), ElementsAre("trailers"));
}

TEST(Forwarding, ForwardsTheTrailersOfAChunkedRequestBody) {
  std::promise<BackendRequest> seen;
  RawBackend backend(RawBackend::Answering([&](const BackendRequest& request) {
    seen.set_value(request);
    return okAnswer();
  }));
  ProxyUnderTest proxy("localhost", backend.Url());
  RawClient client(proxy.Port(), proxy.CaFile());
  // Routing and hop-by-hop fields have no place in a trailer section.
  client.Send(
      "POST /upload HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n"
      "Trailer: X-Checksum, Host, X-Hop\r\nTrailer: Keep-Alive\r\nConnection: X-Hop\r\n\r\n"
      "5\r\nhello\r\n0\r\nX-Checksum: 42\r\nHost: elsewhere\r\n"
      "X-Hop: 1\r\nKeep-Alive: 3\r\n\r\n");
  EXPECT_THAT(client.ReadUntil("ok"), StartsWith("HTTP/1.1 200 OK\r\n"));
  BackendRequest request = seen.get_future().get();
  EXPECT_EQ(request.body, "hello");
  // The announcement names only what the trailer section can carry.
  EXPECT_THAT(request.All("Trailer"), ElementsAre("X-Checksum"));
  EXPECT_THAT(request.All("X-Checksum"), IsEmpty());
  EXPECT_THAT(request.trailers,
              ElementsAre(std::pair<std::string, std::string>("X-Checksum", "42")));
}

TEST(Forwarding, DeliversServerSentEventsOneByOne) {
  std::promise<void> firstSeen;
  RawBackend backend([&](BackendConnection& connection) {
    connection.ReadRequest();
    connection.Write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: one\n\n");
    firstSeen.get_future().wait();
    connection.Write("data: two\n\n");
  });
  ProxyUnderTest proxy("localhost", backend.Url());
  RawClient client(proxy.Port(), proxy.CaFile());
  client.Send("GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // The second event is only sent once the first has reached the client.
  EXPECT_THAT(client.ReadUntil("data: one\n\n"), HasSubstr("Transfer-Encoding: chunked"));
  firstSeen.set_value();
  EXPECT_THAT(client.ReadUntil("0\r\n\r\n"), HasSubstr("data: two\n\n"));
}

TEST(Forwarding, CutsTheAnswerOffWhenTheBackendBreaksOff) {
  RawBackend backend([](BackendConnection& connection) {
    connection.ReadRequest();
    connection.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b");
  });
  ProxyUnderTest proxy("localhost", backend.Url());
  vantorel::testing::LogCapture logs;
  RawClient client(proxy.Port(), proxy.CaFile());
  client.Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_THAT(client.ReadAll(), EndsWith("\r\n\r\nonly ten b"));
  EXPECT_THAT(logs.Messages(),
              Contains(StartsWith("http: reverse proxy read error during body copy: ")));
}

TEST(Forwarding, ClosesTheBackendConnectionWhenTheClientGoesAway) {
  std::promise<bool> streamingClosed;
  std::promise<bool> silentClosed;
  RawBackend backend([&](BackendConnection& connection) {
    auto request = connection.ReadRequest();
    if (request->target == "/large") {
      connection.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n");
      std::string piece(64 * 1024, 'x');
      bool open = true;
      for (int i = 0; i < 15000 && open; ++i) open = connection.Write(piece);
      streamingClosed.set_value(!open);
    } else {
      connection.Write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n");
      silentClosed.set_value(connection.WaitClosed());
    }
  });
  ProxyUnderTest proxy("localhost", backend.Url());
  {
    RawClient client(proxy.Port(), proxy.CaFile());
    client.Send("GET /large HTTP/1.1\r\nHost: localhost\r\n\r\n");
    client.ReadUntil("xxxx");
  }
  EXPECT_TRUE(streamingClosed.get_future().get());
  {
    RawClient client(proxy.Port(), proxy.CaFile());
    client.Send("GET /silent HTTP/1.1\r\nHost: localhost\r\n\r\n");
    client.ReadUntil("\r\n\r\n");
  }
  EXPECT_TRUE(silentClosed.get_future().get());
}

TEST(Forwarding, RetriesOnlyARepeatableRequestWhenAReusedConnectionCloses) {
  // The backend answers the first request of a connection, reads the second in full and closes
  // without answering, as one that timed the connection out just as the request came. The close
  // comes after the request went out on the reused connection, so only a retry on a new
  // connection can answer it; a request whose body was taken from the client cannot be sent
  // again.
  struct Case {
    std::string request;
    std::string answer;                // how the client's second answer starts
    std::vector<std::string> backend;  // connection number and request line, as the backend read
  };
  const Case cases[] = {
      {"GET /x HTTP/1.1\r\nHost: localhost\r\n\r\n",
       "HTTP/1.1 200 OK\r\n",
       {"1 GET /warm", "1 GET /x", "2 GET /x"}},
      // Idempotent by its method, but the body is gone.
      {"PUT /x HTTP/1.1\r\nHost: localhost\r\nContent-Length: 7\r\n\r\npayload",
       "HTTP/1.1 502 Bad Gateway\r\n",
       {"1 GET /warm", "1 PUT /x payload"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    std::mutex mutex;
    std::vector<std::string> seen;
    int connections = 0;
    RawBackend backend([&](BackendConnection& connection) {
      std::string number;
      {
        std::lock_guard lock(mutex);
        number = std::to_string(++connections);
      }
      for (bool first : {true, false}) {
        auto request = connection.ReadRequest();
        if (!request) return;
        {
          std::lock_guard lock(mutex);
          seen.push_back(number + " " + request->method + " " + request->target +
                         (request->body.empty() ? "" : " " + request->body));
        }
        if (first && !connection.Write(okAnswer("connection " + number))) return;
      }
    });
    ProxyUnderTest proxy("localhost", backend.Url());
    vantorel::testing::LogCapture logs;
    // One client connection: its requests go through one event loop, whose transport keeps the
    // backend connection between them.
    RawClient client(proxy.Port(), proxy.CaFile());
    client.Send("GET /warm HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_THAT(client.ReadUntil("connection 1"), StartsWith("HTTP/1.1 200 OK\r\n"));
    client.Send(c.request);
    std::string answer = client.ReadUntil("\r\n\r\n");
    EXPECT_THAT(answer, StartsWith(c.answer));
    if (c.answer.starts_with("HTTP/1.1 200")) {
      if (answer.starts_with(c.answer)) {
        EXPECT_EQ(client.ReadUntil("connection 2"), "connection 2");
      }
      EXPECT_THAT(logs.Messages(), Each(StartsWith("INFO Handling request")));
    } else {
      EXPECT_THAT(logs.Messages(), Contains("http: proxy error: EOF"));
    }
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, c.backend);
  }
}

TEST(Forwarding, ChecksTheAuthorityOfTheTargetAndForwardsEachForm) {
  int forwarded = 0;
  std::mutex mutex;
  RawBackend backend(RawBackend::Answering([&](const BackendRequest& request) {
    std::lock_guard lock(mutex);
    ++forwarded;
    return okAnswer(request.method + " " + request.target + " " + request.Get("Host").value_or(""));
  }));
  const std::string backendHost = "127.0.0.1:" + std::to_string(backend.Port());
  ProxyUnderTest proxy("app.example", backend.Url("/base"));
  struct Case {
    std::string requestLine;
    std::string hostHeader;
    std::string status;
    std::string requestHost = "";  // compared with the server name, and sent back or logged
    std::string forwardedAs = "";  // the request line the backend saw, for a 200
  };
  const Case cases[] = {
      {"GET http://app.example/x?q HTTP/1.1", "app.example", "200 OK", "app.example",
       "GET /base/x?q"},
      {"GET http://APP.example:8443/x HTTP/1.1", "other.example", "200 OK", "APP.example:8443",
       "GET /base/x"},
      {"GET http://other.example/x HTTP/1.1", "app.example", "403 Forbidden", "other.example"},
      {"CONNECT other.example:443 HTTP/1.1", "app.example", "403 Forbidden", "other.example:443"},
      {"CONNECT app.example:443 HTTP/1.1", "other.example", "200 OK", "app.example:443",
       "CONNECT app.example:443"},
      {"OPTIONS * HTTP/1.1", "app.example", "200 OK", "app.example", "OPTIONS *"},
      {"GET /caf\xC3\xA9 HTTP/1.1", "app.example", "200 OK", "app.example", "GET /base/caf%C3%A9"},
      {"GET hfz/x HTTP/1.1", "app.example", "400 Bad Request"},
      {"GET * HTTP/1.1", "app.example", "400 Bad Request"},
      {"GET app.example:443 HTTP/1.1", "app.example", "400 Bad Request"},
      {"GET http://user@app.example/x HTTP/1.1", "app.example", "400 Bad Request"},
      {"CONNECT /x HTTP/1.1", "app.example", "400 Bad Request"},
  };
  int expectedForwards = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requestLine);
    vantorel::testing::LogCapture logs;
    RawClient client(proxy.Port(), proxy.CaFile());
    client.Send(c.requestLine + "\r\nHost: " + c.hostHeader + "\r\nConnection: close\r\n\r\n");
    std::string answer = client.ReadAll();
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 " + c.status + "\r\n"));
    if (c.status == "200 OK") {
      ++expectedForwards;
      EXPECT_THAT(answer, EndsWith("\r\n\r\n" + c.forwardedAs + " " + backendHost));
      EXPECT_THAT(answer, HasSubstr("\r\nX-Forwarded-Host: " + c.requestHost + "\r\n"));
    } else if (c.status == "403 Forbidden") {
      EXPECT_THAT(logs.Messages(), Contains("WARN Invalid host host=" + c.requestHost));
    } else {
      EXPECT_THAT(answer, EndsWith("\r\n\r\n400 Bad Request: invalid request target"));
    }
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(forwarded, expectedForwards);
}

TEST(Forwarding, ChecksTheAuthorityOfAnHttp2Connect) {
  RawBackend backend(RawBackend::Answering([](const BackendRequest& request) {
    return okAnswer(request.method + " " + request.target);
  }));
  ProxyUnderTest proxy("app.example", backend.Url("/base"), {"h2", "http/1.1"});
  Http2Answer refused = http2Connect(proxy.Port(), "other.example:443");
  EXPECT_EQ(refused.status, "403");
  EXPECT_EQ(refused.body, "Invalid host\n");
  Http2Answer passed = http2Connect(proxy.Port(), "App.example:443");
  EXPECT_EQ(passed.status, "200");
  EXPECT_EQ(passed.body, "CONNECT App.example:443");
}

TEST(Forwarding, AnswersBadRequestToABodyTheClientFramedWrongly) {
  RawBackend backend(RawBackend::Answering([](const BackendRequest&) { return okAnswer(); }));
  ProxyUnderTest proxy("localhost", backend.Url());
  const std::string chunkedBodies[] = {
      "zz\r\nhello\r\n0\r\n\r\n",                // chunk size not hexadecimal
      "5\r\nhelloXX0\r\n\r\n",                   // chunk longer than its size
      "5;\x01\r\nhello\r\n0\r\n\r\n",            // control byte in a chunk extension
      "5\r\nhello\r\n0\r\nBad Name: 1\r\n\r\n",  // malformed trailer field
  };
  for (const std::string& body : chunkedBodies) {
    SCOPED_TRACE(body);
    vantorel::testing::LogCapture logs;
    RawClient client(proxy.Port(), proxy.CaFile());
    client.Send("POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n" + body);
    // The connection ends after the answer.
    std::string answer = client.ReadAll();
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 400 Bad Request\r\n"));
    EXPECT_THAT(answer, HasSubstr("\r\nConnection: close\r\n"));
    EXPECT_THAT(answer, EndsWith("\r\n\r\n400 Bad Request: malformed request body"));
    EXPECT_THAT(logs.Messages(), ElementsAre(StartsWith("INFO Handling request")));
  }
}

TEST(Forwarding, ReadsTheTargetSchemeWithoutRegardToCase) {
  RawBackend backend(RawBackend::Answering(
      [](const BackendRequest& request) { return okAnswer(request.target); }));
  ProxyUnderTest proxy("localhost", "HTTP://127.0.0.1:" + std::to_string(backend.Port()) + "/Base");
  Answer answer = proxy.Fetch("/x");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "/Base/x");
}

}  // namespace
}  // namespace vantorel::proxy

namespace vantorel::proxy {
namespace {

TEST(Forwarding, TurnsASwitchedConnectionIntoATwoWayTunnel) {
  std::promise<BackendRequest> seen;
  RawBackend backend([&](BackendConnection& connection) {
    auto request = connection.ReadRequest();
    seen.set_value(*request);
    connection.Write(
        "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\nhello ");
    for (std::string bytes = connection.ReadSome(); !bytes.empty(); bytes = connection.ReadSome()) {
      if (!connection.Write(bytes)) return;
    }
  });
  ProxyUnderTest proxy("localhost", backend.Url());
  RawClient client(proxy.Port(), proxy.CaFile());
  client.Send(
      "GET /ws HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n");
  std::string head = client.ReadUntil("\r\n\r\n");
  EXPECT_THAT(head, StartsWith("HTTP/1.1 101 Switching Protocols\r\n"));
  EXPECT_THAT(head, HasSubstr("X-Forwarded-Host: localhost\r\n"));
  EXPECT_EQ(client.ReadUntil("hello "), "hello ");
  client.Send("ping");
  EXPECT_EQ(client.ReadUntil("ping"), "ping");
  BackendRequest request = seen.get_future().get();
  EXPECT_THAT(request.All("Connection"), ElementsAre("Upgrade"));
  EXPECT_THAT(request.All("Upgrade"), ElementsAre("echo"));

  // A value that is not a list of protocol names is the client's fault.
  for (std::string upgrade : {"\xC3\xA9",
                              "websoc\x98"
                              "et",
                              "ws;v=1"}) {
    SCOPED_TRACE(upgrade);
    vantorel::testing::LogCapture logs;
    RawClient refused(proxy.Port(), proxy.CaFile());
    refused.Send("GET /ws HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: " +
                 upgrade + "\r\n\r\n");
    std::string answer = refused.ReadUntil("Upgrade header");
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 400 Bad Request\r\n"));
    EXPECT_THAT(answer, EndsWith("\r\n\r\n400 Bad Request: invalid Upgrade header"));
    EXPECT_THAT(logs.Messages(), ElementsAre(StartsWith("INFO Handling request")));
  }
}

}  // namespace
}  // namespace vantorel::proxy
