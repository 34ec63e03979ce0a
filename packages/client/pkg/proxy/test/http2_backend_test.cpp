/*
 * Sends requests through a real proxy to an HTTP/2 test backend and compares what the client
 * receives with what the backend recorded. The tests cover bodies and headers, sharing of one
 * backend connection, stream resets, trailers, cancellation, the fallback to HTTP/1.1 and backend
 * restarts. The fixture supplies the authority that signs for the backend, so backend and proxy
 * are both set up inside a test, the backend first because the proxy needs its URL. A test that
 * needs many streams on one client connection has the proxy offer h2, since its default is
 * HTTP/1.1 only.
 */
#include "packages/client/testing/http2_backend.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "packages/client/pkg/proxy/test/harness.hpp"
#include "packages/client/testing/log_capture.hpp"

namespace vantorel::proxy {
namespace {

using testing::Answer;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Optional;
using testing::ProxyUnderTest;
using ::testing::StartsWith;
using vantorel::testing::Http2TestBackend;
using vantorel::testing::RawClient;

// GETs of `targets` at once over one HTTP/2 connection to the proxy, so that all of them are
// served by the same event loop and its backend transport.
std::vector<Answer> fetchMultiplexed(std::uint16_t port, const std::string& caFile,
                                     const std::vector<std::string>& targets) {
  std::vector<vantorel::testing::CurlRequest> requests;
  for (const std::string& target : targets) {
    requests.push_back({.url = "https://localhost:" + std::to_string(port) + target,
                        .caFile = caFile,
                        .httpVersion = CURL_HTTP_VERSION_2TLS});
  }
  std::vector<Answer> answers = vantorel::testing::CurlFetchAll(std::move(requests));
  // Each TCP connection has its own local port, so a single distinct port among the answers shows
  // that they shared one connection. Without this check a client that opened several would still
  // pass the tests that use this helper.
  std::set<long> localPorts;
  for (const Answer& answer : answers) localPorts.insert(answer.localPort);
  EXPECT_EQ(localPorts.size(), 1u) << "the client used more than one connection";
  return answers;
}

// A backend with its own authority, which the proxies of the test trust.
class Http2BackendTest : public ::testing::Test {
 protected:
  // The variable is OpenSSL's override for the default CA file. It is set while the fixture is
  // constructed, hence before a test body can create a proxy that has to verify the backend.
  Http2BackendTest()
      : trusted_("SSL_CERT_FILE", ca_.WriteCertificateFile(dir_.Path() + "/ca.pem")) {}

  // The order matters: the initializer of trusted_ uses ca_ and dir_, so both must be declared
  // before it.
  vantorel::testing::TempDir dir_;
  vantorel::testing::TestCa ca_;
  vantorel::testing::ScopedEnv trusted_;
};

TEST_F(Http2BackendTest, ForwardsOverHttp2WithBodiesBothWays) {
  Http2TestBackend backend(ca_);
  ProxyUnderTest proxy("localhost", backend.Url());
  // One MiB is far beyond HTTP/2's default flow-control window of 65535 bytes. The 26-letter
  // pattern does not line up with power-of-two blocks (16384 % 26 is 4), so swapped or repeated
  // blocks change the content.
  std::string large(1 << 20, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);

  Answer answer = proxy.Fetch("/echo", {"X-Custom: yes", "Te: trailers"}, "POST", large);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body.size(), large.size());
  // Compared as a bool so that a mismatch does not print a megabyte of text.
  EXPECT_TRUE(answer.body == large);
  EXPECT_THAT(answer.Get("x-protocol"), Optional(std::string("2")));
  EXPECT_THAT(answer.Get("X-Forwarded-Host"),
              Optional("localhost:" + std::to_string(proxy.Port())));

  auto requests = backend.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& seen = requests[0];
  // The version is recorded as major and minor digits: 20 for HTTP/2, 11 for HTTP/1.1.
  EXPECT_EQ(seen.version, 20u);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/echo");
  EXPECT_TRUE(seen.body == large);
  // The backend sees its own authority as Host; the one the client asked for travels in
  // X-Forwarded-Host.
  EXPECT_EQ(seen.Header("Host"), "localhost:" + std::to_string(backend.Port()));
  EXPECT_EQ(seen.Header("X-Custom"), "yes");
  EXPECT_EQ(seen.Header("Te"), "trailers");
  EXPECT_EQ(seen.Header("Accept-Encoding"), "gzip");
  EXPECT_EQ(seen.Header("X-Forwarded-For"), "127.0.0.1");

  // A body of unknown length, and an answer without one.
  Answer chunked = proxy.Fetch("/echo", {"Transfer-Encoding: chunked"}, "POST", "chunks");
  EXPECT_EQ(chunked.body, "chunks");
  Answer head = proxy.Fetch("/", {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  // A HEAD answer keeps the length of the body it leaves out, here the two bytes of "ok".
  EXPECT_THAT(head.Get("Content-Length"), Optional(std::string("2")));
  requests = backend.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].body, "chunks");
  EXPECT_EQ(requests[2].method, "HEAD");
}

TEST_F(Http2BackendTest, ConcurrentRequestsShareOneConnectionAndResetsFailAlone) {
  Http2TestBackend backend(ca_);
  ProxyUnderTest proxy("localhost", backend.Url(), {"h2", "http/1.1"});
  vantorel::testing::LogCapture logs;
  constexpr int kWaiting = 16;
  std::vector<std::string> targets(kWaiting, "/wait/" + std::to_string(kWaiting));
  // The resets go in at indexes 8 and 9, with eight waiting requests on either side, which makes
  // 18 targets in all.
  targets.insert(targets.begin() + kWaiting / 2, {"/reset", "/reset"});
  std::vector<Answer> answers = fetchMultiplexed(proxy.Port(), proxy.CaFile(), targets);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    SCOPED_TRACE(targets[i]);
    bool reset = targets[i] == "/reset";
    EXPECT_EQ(answers[i].status, reset ? 502 : 200);
    EXPECT_EQ(answers[i].body, reset ? "" : "ok");
  }
  // Taken together, one connection and 18 recorded requests show that the failed streams did not
  // make the proxy dial again.
  EXPECT_EQ(backend.Connections(), 1u);
  EXPECT_EQ(backend.Requests().size(), targets.size());
  EXPECT_THAT(logs.Messages(),
              Contains("http: proxy error: http2: backend reset the stream (INTERNAL_ERROR)"));
}

TEST_F(Http2BackendTest, RelaysTrailersAndCutsOffAnswersTheBackendResets) {
  Http2TestBackend backend(ca_);
  ProxyUnderTest proxy("localhost", backend.Url());
  {
    RawClient client(proxy.Port(), proxy.CaFile());
    client.Send("GET /trailers HTTP/1.1\r\nHost: localhost\r\nTe: trailers\r\n\r\n");
    std::string received = client.ReadUntil("x-sum: 42\r\n\r\n");
    EXPECT_THAT(received, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(received, HasSubstr("\r\nTrailer: x-sum\r\n"));
    // The chunked framing in full: length 3, "abc", the zero chunk, then the trailer line and the
    // empty line that ends the message.
    EXPECT_THAT(received, EndsWith("\r\n\r\n3\r\nabc\r\n0\r\nx-sum: 42\r\n\r\n"));
  }
  vantorel::testing::LogCapture logs;
  RawClient client(proxy.Port(), proxy.CaFile());
  client.Send("GET /reset-body HTTP/1.1\r\nHost: localhost\r\n\r\n");
  std::string received = client.ReadAll();
  EXPECT_THAT(received, HasSubstr("partial"));
  // The 200 has already been sent when the reset arrives, so the status can't change. The missing
  // zero chunk is what tells the client that the body is incomplete.
  EXPECT_THAT(received, Not(EndsWith("0\r\n\r\n")));
  EXPECT_THAT(logs.Messages(), Contains("http: reverse proxy read error during body copy: "
                                        "http2: backend reset the stream (INTERNAL_ERROR)"));
}

TEST_F(Http2BackendTest, AClientThatGoesAwayCancelsItsBackendStream) {
  Http2TestBackend backend(ca_);
  ProxyUnderTest proxy("localhost", backend.Url());
  {
    RawClient client(proxy.Port(), proxy.CaFile());
    client.Send("GET /endless HTTP/1.1\r\nHost: localhost\r\n\r\n");
    // Reading some of the body first makes sure the backend's stream is running before the client
    // goes out of scope.
    client.ReadUntil("xxxx");
  }
  EXPECT_TRUE(testing::Eventually([&] { return backend.Cancelled() == 1; }));
  EXPECT_EQ(proxy.Fetch("/").body, "ok");
}

TEST_F(Http2BackendTest, UsesHttp11ForUpgradesAndBackendsWithoutH2) {
  {
    Http2TestBackend backend(ca_, {"http/1.1"});
    ProxyUnderTest proxy("localhost", backend.Url());
    Answer answer = proxy.Fetch("/echo", {}, "POST", "body");
    EXPECT_EQ(answer.body, "body");
    EXPECT_THAT(answer.Get("x-protocol"), Optional(std::string("1.1")));
    EXPECT_EQ(backend.Requests().at(0).version, 11u);
  }
  // This backend does speak h2, so the version 11 recorded below is due to the upgrade request:
  // HTTP/2 has no 101 answer.
  Http2TestBackend backend(ca_);
  ProxyUnderTest proxy("localhost", backend.Url());
  RawClient client(proxy.Port(), proxy.CaFile());
  client.Send(
      "GET /upgrade HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n");
  EXPECT_THAT(client.ReadUntil("\r\n\r\n"), StartsWith("HTTP/1.1 101 Switching Protocols\r\n"));
  client.Send("ping");
  EXPECT_EQ(client.ReadUntil("ping"), "ping");
  EXPECT_EQ(backend.Requests().at(0).version, 11u);
}

TEST_F(Http2BackendTest, ABackendRestartIsSurvivedByTheNextRequest) {
  Http2TestBackend backend(ca_);
  ProxyUnderTest proxy("localhost", backend.Url(), {"h2", "http/1.1"});
  vantorel::testing::LogCapture logs;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<Answer> answers = fetchMultiplexed(proxy.Port(), proxy.CaFile(), {"/", "/"});
    for (const Answer& answer : answers) EXPECT_EQ(answer.status, 200);
    // GOAWAY to the proxy's connection; the next round dials afresh.
    backend.Restart();
  }
  // One connection for each of the three rounds: the two requests of a round share it, and each
  // restart but the last is followed by a new dial.
  EXPECT_EQ(backend.Connections(), 3u);
  EXPECT_THAT(logs.Messages(), Not(Contains(StartsWith("http: proxy error"))));
}

}  // namespace
}  // namespace vantorel::proxy
