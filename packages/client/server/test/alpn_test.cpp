#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "packages/client/platform/files.hpp"
#include "packages/client/server/https_server.hpp"
#include "packages/client/server/tls.hpp"
#include "packages/client/testing/test_ca.hpp"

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
  Outcome outcome;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set1_host(ssl.get(), "localhost");
  if (!offer.empty()) {
    SSL_set_alpn_protos(ssl.get(), reinterpret_cast<const unsigned char*>(offer.data()),
                        static_cast<unsigned int>(offer.size()));
  }
  SSL_set_fd(ssl.get(), fd);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      SSL_connect(ssl.get()) == 1) {
    outcome.connected = true;
    const unsigned char* chosen = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl.get(), &chosen, &length);
    if (chosen != nullptr) outcome.alpn.assign(reinterpret_cast<const char*>(chosen), length);
    std::string request =
        outcome.alpn == "h2" ? std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\4\0\0\0\0\0", 33)
                             : "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
    SSL_write(ssl.get(), request.data(), static_cast<int>(request.size()));
    char buffer[256];
    int n = SSL_read(ssl.get(), buffer, sizeof(buffer));
    if (n > 0) outcome.reply.assign(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return outcome;
}

TEST(HttpsServerAlpnTest, SpeaksTheProtocolTheClientOffers) {
  vantorel::testing::TempDir dir;
  vantorel::testing::TestCa ca;
  auto pair = ca.Issue({"localhost", "127.0.0.1"});
  std::string caFile = ca.WriteCertificateFile(dir.Path() + "/ca.pem");
  ASSERT_FALSE(platform::ReplaceFile(dir.Path() + "/cert.crt", pair.CertificatePem, 0600));
  ASSERT_FALSE(platform::ReplaceFile(dir.Path() + "/private.key", pair.PrivateKeyPem, 0600));
  auto tls =
      LoadServerTls(dir.Path() + "/cert.crt", dir.Path() + "/private.key", {"h2", "http/1.1"});
  ASSERT_TRUE(tls.ok());
  HttpsServer server(*tls,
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
