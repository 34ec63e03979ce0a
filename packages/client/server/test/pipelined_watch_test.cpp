// The client watch of HTTP/1.1 requests that arrive pipelined: the watch reads ahead into the
// next requests, and ending it must not wait for more from the client.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "packages/client/server/https_server.hpp"
#include "packages/client/testing/server_tls.hpp"
#include "packages/client/testing/test_ca.hpp"
#include "packages/client/testing/tls_client.hpp"

namespace vantorel::server {
namespace {

using testing::RawClient;

// Watches the client while it writes its answer, as a forwarding handler does while the
// backend answers, then stops watching.
class WatchingHandler final : public Handler {
 public:
  asio::awaitable<void> Serve(Exchange& exchange) override {
    exchange.WatchClient([] {});
    std::string body = "answer to " + std::string(exchange.Request().target()) + "\n";
    if (!co_await exchange.WriteHead(200, BodyMode::kLength, body.size()) &&
        !co_await exchange.WriteBody(asio::buffer(body))) {
      co_await exchange.Finish();
    }
    co_await exchange.StopWatching();
  }
};

// The requests after the first arrive with it, several times what one watch read takes (and
// more than one TLS record), so the watch begun for the first request is still reading them
// from what the TLS stream holds when its handler stops watching. Each is answered without the
// client sending anything more; a stop that waited for more would hold them until the client's
// read gives up (10 seconds).
TEST(PipelinedWatch, StoppingTheWatchDoesNotWaitForTheClient) {
  vantorel::testing::TempDir dir;
  vantorel::testing::TestCa ca;
  std::string caFile = ca.WriteCertificateFile(dir.Path() + "/ca.pem");
  HttpsServer server(
      vantorel::testing::ServerTls(ca, dir.Path()),
      [](const asio::any_io_executor&) { return std::make_shared<WatchingHandler>(); });
  ASSERT_FALSE(server.Listen(0));

  constexpr int kRequests = 24;
  const std::string padding(2000, 'p');
  std::string burst;
  for (int i = 0; i < kRequests; ++i) {
    burst +=
        "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: a\r\nX-Padding: " + padding + "\r\n\r\n";
  }
  ASSERT_GT(burst.size(), 10u * 4096);

  RawClient client(server.Port(), caFile);
  ASSERT_TRUE(client.Connected());
  ASSERT_TRUE(client.Send(burst));
  for (int i = 0; i < kRequests; ++i) {
    std::string marker = "answer to /" + std::to_string(i) + "\n";
    std::string answer = client.ReadUntil(marker);
    ASSERT_THAT(answer, ::testing::EndsWith(marker)) << "request " << i << " of " << kRequests;
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  }
}

}  // namespace
}  // namespace vantorel::server
