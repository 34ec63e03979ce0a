// Faults in a request's handling after the client watch has begun: the request ends, the watch
// with it, and the server goes on serving.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/client/pkg/proxy/reverse_proxy.hpp"
#include "packages/client/pkg/proxy/test/harness.hpp"
#include "packages/client/server/https_server.hpp"
#include "packages/client/testing/http2_frame_client.hpp"
#include "packages/client/testing/log_capture.hpp"
#include "packages/client/testing/server_tls.hpp"
#include "packages/client/testing/test_ca.hpp"
#include "packages/client/testing/tls_client.hpp"

namespace vantorel::proxy {
namespace {

namespace asio = boost::asio;
using testing::BackendRequest;
using ::testing::Contains;
using ::testing::Not;
using testing::RawBackend;
using ::testing::StartsWith;
using vantorel::testing::Http2FrameClient;
using vantorel::testing::RawClient;

// The longest value a field of the answer may have.
constexpr std::size_t kFieldValueLimit = std::numeric_limits<std::uint16_t>::max() - 2;

// The trailer names "x-t00001" to "x-t<last>", comma-separated.
std::string trailerNames(int first, int last) {
  std::string out;
  for (int i = first; i <= last; ++i) {
    char name[16];
    std::snprintf(name, sizeof(name), "x-t%05d", i);
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// Two Trailer fields of 40 000 bytes each: each fits a field, both together do not.
const std::string kAnnounced[] = {trailerNames(1, 4000), trailerNames(4001, 8000)};

// "/trailers" is answered with a chunked body whose trailers are announced in the two large
// fields; anything else with "ok".
std::string backendAnswer(const BackendRequest& request) {
  if (request.target == "/trailers") {
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: " + kAnnounced[0] +
           "\r\nTrailer: " + kAnnounced[1] + "\r\n\r\n5\r\nhello\r\n0\r\nx-t00001: one\r\n\r\n";
  }
  return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
}

// The proxy's handler, but for "/throw-watching": that one watches the client with a watcher that
// writes into what the handler holds, and then throws.
class ThrowsWhileWatching final : public server::Handler {
 public:
  explicit ThrowsWhileWatching(std::shared_ptr<server::Handler> proxy) : proxy_(std::move(proxy)) {}

  asio::awaitable<void> Serve(server::Exchange& exchange) override {
    if (exchange.Request().target() != "/throw-watching") {
      co_await proxy_->Serve(exchange);
      co_return;
    }
    // The watcher's flag is on the heap and goes with the handler's frame: a watcher called after
    // the handler is a use after free the address sanitizer sees (the frames themselves are
    // recycled by the event loop, which would hide it).
    auto gone = std::make_unique<bool>(false);
    exchange.WatchClient([flag = gone.get()] { *flag = true; });
    if (!*gone) throw std::runtime_error("handler fault");
  }

 private:
  std::shared_ptr<server::Handler> proxy_;
};

// What a client saw of one answer.
struct Outcome {
  std::string status;        // empty when no answer head came
  std::string trailerField;  // the head's Trailer field
  std::string body;
  std::string trailers;   // "name: value\r\n" each
  bool complete = false;  // the answer ended as its framing says
  bool ended = false;     // the connection (HTTP/1.1) or stream (HTTP/2) ended without an answer
};

// Reads one answer off an HTTP/1.1 connection; a body, if any, is chunked (and holds no line
// break).
Outcome readHttp1(RawClient& client) {
  Outcome out;
  std::string head = client.ReadUntil("\r\n\r\n");
  if (!head.ends_with("\r\n\r\n")) {
    out.ended = head.empty();
    return out;
  }
  out.status = head.substr(9, 3);
  if (std::size_t at = head.find("\r\nTrailer: "); at != std::string::npos) {
    at += 11;
    out.trailerField = head.substr(at, head.find("\r\n", at) - at);
  }
  for (;;) {
    std::string size = client.ReadUntil("\r\n");
    if (!size.ends_with("\r\n")) return out;
    if (std::stoul(size, nullptr, 16) == 0) break;
    std::string data = client.ReadUntil("\r\n");
    if (!data.ends_with("\r\n")) return out;
    out.body += data.substr(0, data.size() - 2);
  }
  for (;;) {
    std::string line = client.ReadUntil("\r\n");
    if (!line.ends_with("\r\n")) return out;
    if (line == "\r\n") break;
    out.trailers += line;
  }
  out.complete = true;
  return out;
}

// Reads one answer on `stream` of an HTTP/2 connection. The header blocks are decoded here, in
// the order the server encoded them: a block larger than a frame comes with CONTINUATION frames.
class Http2Reader {
 public:
  Http2Reader() { nghttp2_hd_inflate_new(&inflater_); }
  ~Http2Reader() { nghttp2_hd_inflate_del(inflater_); }
  Http2Reader(const Http2Reader&) = delete;
  Http2Reader& operator=(const Http2Reader&) = delete;

  Outcome Read(Http2FrameClient& client, std::uint32_t stream) {
    Outcome out;
    std::string block;
    bool endStream = false;
    int blocks = 0;
    // A server that never ends the stream fails the test rather than holding it.
    for (int frames = 0; frames < 1000; ++frames) {
      auto frame = client.Next();
      if (!frame) break;
      if (frame->stream != stream) continue;
      switch (frame->type) {
        case Http2FrameClient::kHeaders:
        case Http2FrameClient::kContinuation:
          if (frame->type == Http2FrameClient::kHeaders) {
            endStream = (frame->flags & Http2FrameClient::kEndStream) != 0;
          }
          block += frame->payload;
          if ((frame->flags & Http2FrameClient::kEndHeaders) == 0) break;
          for (const auto& [name, value] : decode(block)) {
            if (blocks == 0 && name == ":status") out.status = value;
            if (blocks == 0 && name == "trailer") out.trailerField = value;
            if (blocks > 0) out.trailers += name + ": " + value + "\r\n";
          }
          block.clear();
          ++blocks;
          if (endStream) {
            out.complete = true;
            return out;
          }
          break;
        case Http2FrameClient::kData:
          out.body += frame->payload;
          if (frame->flags & Http2FrameClient::kEndStream) {
            out.complete = true;
            return out;
          }
          break;
        case Http2FrameClient::kRstStream:
          out.ended = out.status.empty() && frame->Word() == NGHTTP2_INTERNAL_ERROR;
          return out;
        default:
          break;
      }
    }
    return out;
  }

 private:
  std::vector<std::pair<std::string, std::string>> decode(const std::string& block) {
    std::vector<std::pair<std::string, std::string>> out;
    const auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
    std::size_t left = block.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      ssize_t used = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
      if (used < 0) return out;
      in += used;
      left -= static_cast<std::size_t>(used);
      if (flags & NGHTTP2_HD_INFLATE_EMIT) {
        out.emplace_back(std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                         std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
      }
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(inflater_);
        return out;
      }
      if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && left == 0) return out;
    }
  }

  nghttp2_hd_inflater* inflater_ = nullptr;
};

std::string http1Request(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

// A backend's answer or the handler itself fails the request after the client watch has begun.
// Whatever that costs the request, the watch ends with it (no watcher or watch read outlives
// what it points at: the sanitizer build tells), and the same server answers the next request:
// on the same HTTP/2 connection, and on the same HTTP/1.1 connection when it stayed open.
TEST(WatchFaults, TheRequestEndsWithItsWatchAndTheServerServesOn) {
  enum class Protocol { kHttp1, kHttp2 };
  struct Case {
    const char* name;
    Protocol protocol;
    const char* target;
  };
  const Case cases[] = {
      {"HTTP/1.1, oversized trailer announcement", Protocol::kHttp1, "/trailers"},
      {"HTTP/2, oversized trailer announcement", Protocol::kHttp2, "/trailers"},
      {"HTTP/1.1, handler throws while watching", Protocol::kHttp1, "/throw-watching"},
      {"HTTP/2, handler throws while watching", Protocol::kHttp2, "/throw-watching"},
  };
  RawBackend backend(RawBackend::Answering(backendAnswer));
  vantorel::testing::TempDir dir;
  vantorel::testing::TestCa ca;
  std::string caFile = ca.WriteCertificateFile(dir.Path() + "/ca.pem");
  auto tls = vantorel::testing::ServerTls(ca, dir.Path(), {"h2", "http/1.1"});
  types::RemoteConfig config;
  config.ServerName = "localhost";
  config.TargetUrl = backend.Url();
  auto proxy = setup(config);
  ASSERT_TRUE(proxy.ok());
  auto proxyHandlers = requestHandler(config.ServerName, *proxy);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vantorel::testing::LogCapture logs;
    server::HttpsServer server(tls, [&](const asio::any_io_executor& executor) {
      return std::make_shared<ThrowsWhileWatching>(proxyHandlers(executor));
    });
    ASSERT_FALSE(server.Listen(0));
    bool fault = std::string_view(c.target) == "/throw-watching";

    Outcome outcome;
    Outcome next;
    if (c.protocol == Protocol::kHttp1) {
      auto client = std::make_unique<RawClient>(server.Port(), caFile, true, "\x08http/1.1");
      ASSERT_TRUE(client->Connected());
      client->Send(http1Request(c.target));
      outcome = readHttp1(*client);
      if (outcome.ended) {
        client = std::make_unique<RawClient>(server.Port(), caFile, true, "\x08http/1.1");
      }
      client->Send(http1Request("/ok"));
      std::string answer = client->ReadUntil("\r\n\r\nok");
      if (answer.ends_with("\r\n\r\nok")) {
        next.status = answer.substr(9, 3);
        next.body = "ok";
      }
    } else {
      Http2FrameClient client(server.Port());
      client.Start();
      Http2Reader reader;
      client.Request(1, "GET", c.target, {}, true);
      outcome = reader.Read(client, 1);
      client.Request(3, "GET", "/ok", {}, true);
      next = reader.Read(client, 3);
    }

    if (fault) {
      // The request ends without an answer: the connection closes, or the stream is reset.
      EXPECT_TRUE(outcome.ended);
      EXPECT_EQ(outcome.status, "");
      EXPECT_TRUE(testing::Eventually([&] {
        for (const std::string& m : logs.Messages()) {
          if (m.starts_with("http: panic serving 127.0.0.1:") && m.ends_with(": handler fault")) {
            return true;
          }
        }
        return false;
      }));
    } else {
      // A complete answer: the announcement keeps the names that fit one field, from the start,
      // and the trailers follow as the backend sent them.
      EXPECT_TRUE(outcome.complete);
      EXPECT_EQ(outcome.status, "200");
      EXPECT_EQ(outcome.body, "hello");
      EXPECT_EQ(outcome.trailers, "x-t00001: one\r\n");
      EXPECT_LE(outcome.trailerField.size(), kFieldValueLimit);
      EXPECT_THAT(outcome.trailerField, StartsWith("x-t00001, x-t00002, "));
      EXPECT_TRUE(
          (kAnnounced[0] + ", " + kAnnounced[1] + ", ").starts_with(outcome.trailerField + ", "));
      EXPECT_THAT(logs.Messages(), Not(Contains(StartsWith("http: panic"))));
    }
    EXPECT_EQ(next.status, "200");
    EXPECT_EQ(next.body, "ok");
  }
}

}  // namespace
}  // namespace vantorel::proxy
