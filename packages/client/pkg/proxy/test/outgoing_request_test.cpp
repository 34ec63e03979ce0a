#include "packages/client/pkg/proxy/outgoing_request.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantorel::proxy {
namespace {

namespace http = boost::beast::http;
using Fields = std::vector<std::pair<std::string, std::string>>;
using backend::RequestBody;

constexpr std::string_view kClientIp = "192.0.2.7";

Fields fieldsOf(const backend::RequestHead& head) {
  Fields out;
  for (const auto& [name, value] : head.fields) out.emplace_back(name, value);
  return out;
}

TEST(OutgoingRequest, MadeFromTheClientsHeadAndTheDestination) {
  struct Case {
    const char* what;
    http::verb method;
    Fields in;
    bool hasBody;
    std::optional<std::uint64_t> length;
    // What the backend receives.
    Fields out;
    RequestBody body;
    std::uint64_t outLength;
    std::string trailerNames;
    bool acceptGzip;
    bool replayable;
  };
  const Case cases[] = {
      {"hop-by-hop fields, fixed and named by Connection, stay behind",
       http::verb::get,
       {{"Connection", "keep-alive, X-Secret"},
        {"Accept", "text/html"},
        {"X-Secret", "s"},
        {"Keep-Alive", "timeout=5"},
        {"Proxy-Connection", "keep-alive"},
        {"Proxy-Authorization", "Basic eDp5"},
        {"Te", "gzip"},
        {"X-Custom", "1"}},
       false,
       std::nullopt,
       {{"Accept", "text/html"}, {"X-Custom", "1"}, {"X-Forwarded-For", "192.0.2.7"}},
       RequestBody::kNone,
       0,
       "",
       true,
       true},
      {"earlier forwarding values are folded into one, the client's address last",
       http::verb::get,
       {{"X-Forwarded-For", "10.0.0.1"},
        {"Accept", "*/*"},
        {"x-forwarded-for", "10.0.0.2, 10.0.0.3"}},
       false,
       std::nullopt,
       {{"Accept", "*/*"}, {"X-Forwarded-For", "10.0.0.1, 10.0.0.2, 10.0.0.3, 192.0.2.7"}},
       RequestBody::kNone,
       0,
       "",
       true,
       true},
      {"the client's Host and Content-Length give way to the destination and the framing",
       http::verb::post,
       {{"Host", "client.example"}, {"Content-Length", "5"}, {"Content-Type", "text/plain"}},
       true,
       5,
       {{"Content-Type", "text/plain"}, {"X-Forwarded-For", "192.0.2.7"}},
       RequestBody::kLength,
       5,
       "",
       true,
       false},
      {"a chunked body announces only the trailers a trailer section may carry",
       http::verb::put,
       {{"Transfer-Encoding", "chunked"},
        {"Trailer", "X-Checksum, Content-Length, Host, Connection, X-Sig"},
        {"Te", "trailers"}},
       true,
       std::nullopt,
       {{"TE", "trailers"}, {"X-Forwarded-For", "192.0.2.7"}},
       RequestBody::kChunked,
       0,
       "X-Checksum, X-Sig",
       true,
       false},
      {"a POST without a body says so; an idempotency key makes it replayable",
       http::verb::post,
       {{"Idempotency-Key", "k1"}},
       false,
       std::nullopt,
       {{"Idempotency-Key", "k1"}, {"X-Forwarded-For", "192.0.2.7"}},
       RequestBody::kLength,
       0,
       "",
       true,
       true},
      {"a protocol switch goes on as the proxy's own Connection and Upgrade",
       http::verb::get,
       {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"}},
       false,
       std::nullopt,
       {{"Sec-WebSocket-Version", "13"},
        {"Connection", "Upgrade"},
        {"Upgrade", "websocket"},
        {"X-Forwarded-For", "192.0.2.7"}},
       RequestBody::kNone,
       0,
       "",
       true,
       true},
      {"a range the client chose is not asked for in gzip",
       http::verb::get,
       {{"Range", "bytes=0-9"}},
       false,
       std::nullopt,
       {{"Range", "bytes=0-9"}, {"X-Forwarded-For", "192.0.2.7"}},
       RequestBody::kNone,
       0,
       "",
       false,
       true},
      {"nor is the answer to a HEAD",
       http::verb::head,
       {},
       false,
       std::nullopt,
       {{"X-Forwarded-For", "192.0.2.7"}},
       RequestBody::kNone,
       0,
       "",
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    http::request_header<> in;
    in.method(c.method);
    in.target("/x?y=1");
    for (const auto& [name, value] : c.in) in.insert(name, value);
    OutgoingRequest out(
        ClientRequest{in, c.hasBody, c.length},
        Destination{TargetForm::kOrigin, "/app/x?y=1", "https", "backend.test:8443"}, kClientIp);
    EXPECT_EQ(out.head.method, http::to_string(c.method));
    EXPECT_EQ(out.head.target, "/app/x?y=1");
    EXPECT_EQ(out.head.scheme, "https");
    EXPECT_EQ(out.head.authority, "backend.test:8443");
    EXPECT_EQ(fieldsOf(out.head), c.out);
    EXPECT_EQ(out.head.body, c.body);
    EXPECT_EQ(out.head.length, c.outLength);
    EXPECT_EQ(out.head.trailerNames, c.trailerNames);
    EXPECT_EQ(out.head.acceptGzip, c.acceptGzip);
    EXPECT_EQ(out.replayable, c.replayable);
  }
}

}  // namespace
}  // namespace vantorel::proxy
