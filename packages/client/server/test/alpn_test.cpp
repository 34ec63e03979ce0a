#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "packages/client/server/https_server.hpp"
#include "packages/client/testing/server_tls.hpp"
#include "packages/client/testing/test_ca.hpp"
#include "packages/client/testing/tls_client.hpp"

namespace vantorel::server {
namespace {

// Answers every request with "hello".
class HelloHandler final : public Handler {
 public:
  asio::awaitable<void> Serve(Exchange& exchange) override {
    co_await exchange.WriteHead(200, BodyMode::kLength, 5);
    co_await exchange.WriteBody(asio::buffer("hello", 5));
    co_await exchange.Finish();
  }
};

// What a client that offered some protocols by ALPN got: the protocol chosen and the first bytes
// the server sent after the client spoke that protocol.
struct Outcome {
  bool connected = false;
  std::string alpn;
  std::string reply;
};

// Connects to 127.0.0.1:port over TLS, verified against `caFile`, offering `offer` (in ALPN wire
// form, empty for no ALPN), then speaks the chosen protocol: the HTTP/2 preface with empty
// SETTINGS, or an HTTP/1.1 GET.
Outcome talk(std::uint16_t port, const std::string& caFile, const std::string& offer) {
  vantorel::testing::RawClient client(port, caFile, /*tls=*/true, offer);
  Outcome outcome{client.Connected(), client.Alpn(), {}};
  if (!outcome.connected) return outcome;
  client.Send(outcome.alpn == "h2"
                  ? std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\4\0\0\0\0\0", 33)
                  : "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
  outcome.reply = client.ReadSome();
  return outcome;
}

TEST(HttpsServerAlpnTest, SpeaksTheProtocolTheClientOffers) {
  vantorel::testing::TempDir dir;
  vantorel::testing::TestCa ca;
  std::string caFile = ca.WriteCertificateFile(dir.Path() + "/ca.pem");
  HttpsServer server(vantorel::testing::ServerTls(ca, dir.Path(), {"h2", "http/1.1"}),
                     [](const asio::any_io_executor&) { return std::make_shared<HelloHandler>(); });
  ASSERT_FALSE(server.Listen(0));

  const std::string http2Settings("\0\0\0\4\0", 5);  // a SETTINGS frame header without ACK
  struct Case {
    std::string name;
    std::string offer;
    std::string alpn;
  } cases[] = {
      {"h2 first", std::string("\2h2\x08http/1.1"), "h2"},
      {"http/1.1 first", std::string("\x08http/1.1\2h2"), "h2"},
      {"h2 only", std::string("\2h2"), "h2"},
      {"http/1.1 only", std::string("\x08http/1.1"), "http/1.1"},
      {"nothing", "", ""},
      {"unknown only", std::string("\x06spdy/3"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome outcome = talk(server.Port(), caFile, c.offer);
    ASSERT_TRUE(outcome.connected);
    EXPECT_EQ(outcome.alpn, c.alpn);
    if (c.alpn == "h2") {
      // The server's first frame is its SETTINGS (any length).
      ASSERT_GE(outcome.reply.size(), 9u);
      EXPECT_EQ(outcome.reply.substr(3, 2), std::string("\4\0", 2));
    } else {
      EXPECT_EQ(outcome.reply.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    }
  }
}

}  // namespace
}  // namespace vantorel::server
