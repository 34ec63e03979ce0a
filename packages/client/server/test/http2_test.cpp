#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "packages/client/coro/nothrow.hpp"
#include "packages/client/platform/files.hpp"
#include "packages/client/server/http2_connection.hpp"
#include "packages/client/server/https_server.hpp"
#include "packages/client/testing/curl_client.hpp"
#include "packages/client/testing/http2_frame_client.hpp"
#include "packages/client/testing/log_capture.hpp"
#include "packages/client/testing/server_tls.hpp"
#include "packages/client/testing/spawn.hpp"
#include "packages/client/testing/test_ca.hpp"
#include "packages/client/testing/wait.hpp"

namespace vantorel::server {
namespace {

using ::testing::AnyOf;
using ::testing::HasSubstr;
using tcp = asio::ip::tcp;
using coro::kNothrow;

// A body of `size` bytes whose content depends on the position.
std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return out;
}

// Holds a handler until the test releases it. The limit only keeps a broken test's handler from
// holding on for good; every client of a held answer gives up sooner.
asio::awaitable<void> waitForRelease(const std::atomic<bool>& released) {
  co_await testing::AwaitUntil([&released] { return released.load(); }, std::chrono::seconds(60));
}

asio::awaitable<std::string> readAll(Exchange& exchange) {
  std::string body;
  std::array<char, 10000> buffer;
  for (;;) {
    auto [ec, n] = co_await exchange.ReadBody(asio::buffer(buffer));
    if (ec) throw std::runtime_error("read failed: " + ec.message());
    if (n == 0) co_return body;
    body.append(buffer.data(), n);
  }
}

asio::awaitable<void> answer(Exchange& exchange, unsigned status, const std::string& body) {
  if (co_await exchange.WriteHead(status, BodyMode::kLength, body.size())) co_return;
  for (std::size_t at = 0; at < body.size(); at += 16384) {
    std::size_t n = std::min<std::size_t>(16384, body.size() - at);
    if (co_await exchange.WriteBody(asio::buffer(body.data() + at, n))) co_return;
  }
  co_await exchange.Finish();
}

// What the tests' handler shares with the test body.
struct Probe {
  std::atomic<bool> released{false};
  std::atomic<int> clientGone{0};
  std::atomic<int> running{0};
  std::atomic<int> maxRunning{0};
  std::atomic<int> served{0};
  // "/held/..." answers: how many there are, and how many hold back their
  // last piece so far.
  std::atomic<int> holders{0};
  std::atomic<int> holding{0};
};

// Answers by path; see the branches.
class TestHandler final : public Handler {
 public:
  explicit TestHandler(Probe& probe) : probe_(probe) {}

  asio::awaitable<void> Serve(Exchange& exchange) override {
    ++probe_.served;
    int now = ++probe_.running;
    for (int seen = probe_.maxRunning;
         now > seen && !probe_.maxRunning.compare_exchange_weak(seen, now);) {
    }
    struct Leave {
      Probe& probe;
      ~Leave() { --probe.running; }
    } leave{probe_};
    const auto& request = exchange.Request();
    std::string target(request.target());
    if (target == "/echo") {
      // The request head as the handler sees it, and the body back.
      std::string body = co_await readAll(exchange);
      auto& fields = exchange.ResponseHeaders();
      fields.set("X-Method", request.method_string());
      fields.set("X-Version", std::to_string(request.version()));
      fields.set("X-Host", request[http::field::host]);
      fields.set("X-Cookie", request[http::field::cookie]);
      fields.set("X-Custom", request["x-custom"]);
      fields.set("X-Length", exchange.RequestContentLength()
                                 ? std::to_string(*exchange.RequestContentLength())
                                 : "none");
      fields.set("X-Has-Body", exchange.RequestHasBody() ? "yes" : "no");
      fields.set(http::field::connection, "close");
      fields.set("Keep-Alive", "timeout=5");
      fields.set(http::field::upgrade, "websocket");
      fields.set("Proxy-Connection", "close");
      co_await answer(exchange, 200, body);
    } else if (target.starts_with("/size/")) {
      co_await answer(exchange, 200, pattern(std::stoul(target.substr(6))));
    } else if (target == "/trailers") {
      std::string body = co_await readAll(exchange);
      exchange.ResponseHeaders().set(http::field::trailer, "x-sum, x-got");
      if (co_await exchange.WriteHead(200, BodyMode::kUnknown)) co_return;
      if (co_await exchange.WriteBody(asio::buffer(body))) co_return;
      http::fields trailers;
      trailers.set("X-Sum", std::to_string(body.size()));
      trailers.set("X-Got", exchange.RequestTrailers()["x-client-trailer"]);
      co_await exchange.Finish(&trailers);
    } else if (target == "/sse") {
      // The second event waits until the client has seen the first.
      exchange.ResponseHeaders().set(http::field::content_type, "text/event-stream");
      if (co_await exchange.WriteHead(200, BodyMode::kUnknown)) co_return;
      if (co_await exchange.WriteBody(asio::buffer(std::string_view("data: 1\n\n")))) co_return;
      co_await waitForRelease(probe_.released);
      if (co_await exchange.WriteBody(asio::buffer(std::string_view("data: 2\n\n")))) co_return;
      co_await exchange.Finish();
    } else if (target == "/hold") {
      asio::steady_timer gone(exchange.Executor(), asio::steady_timer::time_point::max());
      exchange.WatchClient([&gone] { gone.cancel(); });
      co_await gone.async_wait(kNothrow);
      co_await exchange.StopWatching();
      ++probe_.clientGone;
    } else if (target == "/gated") {
      co_await waitForRelease(probe_.released);
      std::string body = co_await readAll(exchange);
      co_await answer(exchange, 200, "read " + std::to_string(body.size()));
    } else if (target == "/abort") {
      if (co_await exchange.WriteHead(200, BodyMode::kLength, 100000)) co_return;
      std::string part = pattern(1000);
      if (co_await exchange.WriteBody(asio::buffer(part))) co_return;
      exchange.Abort();
    } else if (target == "/throw") {
      throw std::runtime_error("handler fault");
    } else if (target == "/throw-other") {
      throw 42;  // not a std::exception
    } else if (target == "/watch-throws") {
      // The handler's watcher fails when it is told the client left.
      asio::steady_timer gone(exchange.Executor(), asio::steady_timer::time_point::max());
      exchange.WatchClient([&gone] {
        gone.cancel();
        throw std::runtime_error("watcher fault");
      });
      co_await gone.async_wait(kNothrow);
      co_await exchange.StopWatching();
      ++probe_.clientGone;
    } else if (target.starts_with("/held/")) {
      // "/held/<bulk>/<last>": a body of bulk + last bytes, whose last piece
      // is written only once every "/held/" answer has written its bulk.
      std::size_t slash = target.find('/', 6);
      std::size_t bulk = std::stoul(target.substr(6, slash - 6));
      std::string body = pattern(bulk + std::stoul(target.substr(slash + 1)));
      if (co_await exchange.WriteHead(200, BodyMode::kLength, body.size())) co_return;
      if (co_await exchange.WriteBody(asio::buffer(body.data(), bulk))) co_return;
      if (++probe_.holding == probe_.holders) probe_.released = true;
      co_await waitForRelease(probe_.released);
      if (co_await exchange.WriteBody(asio::buffer(body.data() + bulk, body.size() - bulk))) {
        co_return;
      }
      co_await exchange.Finish();
    } else if (target == "/upgrade") {
      co_await answer(exchange, 200, exchange.CanUpgrade() ? "can" : "cannot");
    } else {
      // What the handler was asked for, as it sees it.
      exchange.ResponseHeaders().set("X-Method", request.method_string());
      exchange.ResponseHeaders().set("X-Target", request.target());
      exchange.ResponseHeaders().set("X-Host", request[http::field::host]);
      co_await answer(exchange, 404, "");
    }
  }

 private:
  Probe& probe_;
};

// A TLS listener on 127.0.0.1 whose connections are served by
// Http2Connection in one event loop of their own.
class Http2Test : public ::testing::Test {
 protected:
  Http2Test() {
    caFile_ = ca_.WriteCertificateFile(dir_.Path() + "/ca.pem");
    loop_ = std::make_shared<LoopState>();
    loop_->executor = io_.get_executor();
    loop_->tls = testing::ServerTls(ca_, dir_.Path(), {"h2", "http/1.1"});
    loop_->handler = std::make_shared<TestHandler>(probe_);
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    testing::Spawn(io_, acceptLoop());
    thread_ = std::thread([this] {
      auto work = asio::make_work_guard(io_);
      io_.run();
    });
  }

  ~Http2Test() override {
    probe_.released = true;
    runInLoop([this] {
      error_code ignored;
      acceptor_.close(ignored);
      for (ConnectionState* state : loop_->connections) state->close();
      return 0;
    });
    // Connections end once their handlers returned.
    testing::PollUntil([this] { return runInLoop([this] { return loop_->connections.empty(); }); });
    io_.stop();
    thread_.join();
  }

  template <typename Fn>
  auto runInLoop(Fn fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    asio::post(io_, [&task] { task(); });
    return result.get();
  }

  // What the server's shutdown does to this loop: true when some are busy.
  bool shutdownConnections() {
    return runInLoop([this] {
      bool busy = ShutdownConnections(*loop_);
      for (Http2Connection* connection : http2_) connection->GoAway();
      return busy;
    });
  }

  // Header fields the open connections have handed to the session so far.
  std::uint64_t headerFieldsSeen() {
    return runInLoop([this] {
      std::uint64_t seen = 0;
      for (Http2Connection* connection : http2_) seen += connection->HeaderFieldsSeen();
      return seen;
    });
  }

  std::size_t http2Connections() {
    return runInLoop([this] { return http2_.size(); });
  }

  // True while some connection has a stream in progress (or a handler running).
  bool anyBusy() {
    return runInLoop([this] {
      for (ConnectionState* state : loop_->connections) {
        if (state->phase == ConnectionState::Phase::kActive) return true;
      }
      return false;
    });
  }

  // A whole HTTPS server on the process's event loops, with the tests'
  // handler and the given time limits.
  std::unique_ptr<HttpsServer> startServer(ConnectionLimits limits) {
    auto server = std::make_unique<HttpsServer>(
        loop_->tls,
        [this](const asio::any_io_executor&) { return std::make_shared<TestHandler>(probe_); },
        EventLoops::Instance(), limits);
    EXPECT_FALSE(server->Listen(0));
    return server;
  }

  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // A libcurl request for `path` over HTTP/2.
  testing::CurlRequest request(std::string_view path) const {
    return {.url = url(path), .caFile = caFile_, .httpVersion = CURL_HTTP_VERSION_2TLS};
  }

  vantorel::testing::LogCapture logs_;
  vantorel::testing::TempDir dir_;
  vantorel::testing::TestCa ca_;
  std::string caFile_;
  Probe probe_;
  std::atomic<int> accepted_{0};
  std::uint16_t port_ = 0;

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kNothrow);
      if (ec) co_return;
      ++accepted_;
      testing::Spawn(io_, serve(std::move(socket)));
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    auto state = std::make_shared<ConnectionState>();
    Http2Connection::Stream stream(std::move(socket), *loop_->tls);
    state->opened = std::chrono::steady_clock::now();
    state->close = [&stream] {
      error_code ignored;
      stream.next_layer().close(ignored);
    };
    loop_->connections.insert(state.get());
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kNothrow);
    if (!ec && NegotiatedHttp2(stream)) {
      Http2Connection connection(stream, loop_, *state, "127.0.0.1:1", "127.0.0.1");
      http2_.insert(&connection);
      co_await connection.Run();
      http2_.erase(&connection);
    }
    loop_->connections.erase(state.get());
    error_code ignored;
    stream.next_layer().close(ignored);
  }

  asio::io_context io_{1};
  tcp::acceptor acceptor_{io_};
  std::shared_ptr<LoopState> loop_;
  std::set<Http2Connection*> http2_;
  std::thread thread_;
};

using FrameClient = testing::Http2FrameClient;
using Frame = FrameClient::Frame;

// The output of a command line (stderr included); empty when the tool is
// missing.
std::string runTool(const std::string& command) {
  std::string tool = command.substr(0, command.find(' '));
  if (std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) != 0) return {};
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {};
  std::string output;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof(buffer), pipe)) output.append(buffer, n);
  pclose(pipe);
  return output;
}

TEST_F(Http2Test, RequestHeadAndAnswerHeadersCrossTheProtocol) {
  testing::CurlRequest echo = request("/echo");
  echo.headers = {"X-Custom: kept", "Cookie: a=1"};
  echo.body = "payload";
  testing::CurlAnswer transfer = testing::CurlFetch(echo);
  ASSERT_EQ(transfer.result, CURLE_OK);
  EXPECT_EQ(transfer.httpVersion, CURL_HTTP_VERSION_2);
  EXPECT_EQ(transfer.status, 200);
  EXPECT_EQ(transfer.body, "payload");
  EXPECT_EQ(transfer.Get("x-method"), "POST");
  EXPECT_EQ(transfer.Get("x-version"), "20");
  EXPECT_EQ(transfer.Get("x-host"), "127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(transfer.Get("x-custom"), "kept");
  EXPECT_EQ(transfer.Get("x-length"), "7");
  EXPECT_EQ(transfer.Get("x-has-body"), "yes");
  EXPECT_EQ(transfer.Get("content-length"), "7");
  EXPECT_TRUE(transfer.Get("date").has_value());
  // Hop-by-hop fields have no place in HTTP/2 (a client refuses them).
  for (const char* name : {"connection", "keep-alive", "upgrade", "proxy-connection"}) {
    EXPECT_FALSE(transfer.Get(name).has_value()) << name;
  }
}

TEST_F(Http2Test, BodilessRequestsAndAnswers) {
  struct Case {
    const char* path;
    bool head;
    long status;
    std::size_t bodySize;
    const char* hasBody;
  };
  for (const Case& c : {Case{"/echo", false, 200, 0, "no"}, Case{"/size/5000", true, 200, 0, ""},
                        Case{"/nowhere", false, 404, 0, ""}, Case{"/upgrade", false, 200, 6, ""}}) {
    testing::CurlRequest bodiless = request(c.path);
    if (c.head) bodiless.method = "HEAD";
    testing::CurlAnswer transfer = testing::CurlFetch(bodiless);
    ASSERT_EQ(transfer.result, CURLE_OK) << c.path;
    EXPECT_EQ(transfer.status, c.status) << c.path;
    EXPECT_EQ(transfer.body.size(), c.bodySize) << c.path;
    if (*c.hasBody != '\0') {
      EXPECT_EQ(transfer.Get("x-has-body"), c.hasBody);
    }
    if (c.head) {
      EXPECT_EQ(transfer.Get("content-length"), "5000");
    }
    if (std::string_view(c.path) == "/upgrade") {
      EXPECT_EQ(transfer.body, "cannot");
    }
  }
}

TEST_F(Http2Test, ManyConcurrentStreamsOfMixedSizesShareOneConnection) {
  const std::vector<std::size_t> sizes = {0, 1, 1000, 16384, 65543, 300000};
  std::vector<testing::CurlRequest> requests;
  for (int i = 0; i < 120; ++i) {
    std::size_t size = sizes[i % sizes.size()];
    requests.push_back(request("/size/" + std::to_string(size)));
  }
  std::vector<testing::CurlAnswer> transfers = testing::CurlFetchAll(requests);
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    ASSERT_EQ(transfers[i].result, CURLE_OK) << i;
    EXPECT_EQ(transfers[i].status, 200);
    EXPECT_TRUE(transfers[i].body == pattern(sizes[i % sizes.size()])) << "transfer " << i;
  }
  EXPECT_EQ(accepted_, 1);
  EXPECT_GT(probe_.maxRunning, 1);
}

// Answers on one connection hold back their last piece until all of them
// have written the rest, which fills several write batches; the last pieces
// then go out beside each other's ends and batches. Each stream ends (once)
// with exactly its own body, and each handler's Finish returns once its end
// is out.
TEST_F(Http2Test, AnswersWithAHeldBackLastPieceEndWithTheirWholeBody) {
  struct Case {
    std::size_t bulk;
    std::size_t last;
  };
  // Last pieces of one byte, of one frame, and over several frames (the
  // client's frame size is 16384); a body that is all last piece.
  const Case cases[] = {{40000, 1}, {16384, 16384}, {1000, 20000},   {70000, 5000},
                        {0, 300},   {30000, 40000}, {100000, 16385}, {65536, 100}};
  probe_.holders = std::size(cases);
  FrameClient client(port_);
  client.Start();
  // Windows that take every answer whole, so the batches fill without
  // waiting for the client: SETTINGS_INITIAL_WINDOW_SIZE and the
  // connection's window, 16 MiB each.
  client.SendFrame(FrameClient::kSettings, 0, 0, std::string("\0\x04\x01\0\0\0", 6));
  client.SendFrame(FrameClient::kWindowUpdate, 0, 0, std::string("\x01\0\0\0", 4));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    client.Request(static_cast<std::uint32_t>(1 + 2 * i), "GET",
                   "/held/" + std::to_string(cases[i].bulk) + "/" + std::to_string(cases[i].last),
                   {}, true);
  }

  struct Answer {
    std::string status;
    std::string length;
    std::string body;
    bool ended = false;
  };
  std::map<std::uint32_t, Answer> answers;
  std::size_t ended = 0;
  // Takes one frame of the answers; false for one that has no place there.
  auto take = [&](const Frame& frame) {
    if (frame.type == FrameClient::kRstStream || frame.type == FrameClient::kGoAway) return false;
    if (frame.type != FrameClient::kHeaders && frame.type != FrameClient::kData) return true;
    Answer& answer = answers[frame.stream];
    if (answer.ended) return false;
    if (frame.type == FrameClient::kHeaders) {
      answer.status = frame.headers.at(":status");
      answer.length =
          frame.headers.count("content-length") ? frame.headers.at("content-length") : "none";
    } else {
      answer.body += frame.payload;
    }
    if (frame.flags & FrameClient::kEndStream) {
      answer.ended = true;
      ++ended;
    }
    return true;
  };
  // A bound for a writer that keeps sending without ending a stream.
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ended < std::size(cases)) {
    auto frame = client.Next();
    ASSERT_TRUE(frame.has_value()) << ended << " of " << std::size(cases) << " streams ended";
    ASSERT_TRUE(std::chrono::steady_clock::now() < giveUp)
        << "still sending after 20 seconds; " << ended << " of " << std::size(cases)
        << " streams ended";
    ASSERT_TRUE(take(*frame)) << "frame type " << int{frame->type} << " on stream "
                              << frame->stream;
  }
  // A ping round trip: nothing more on the streams comes before its answer.
  client.SendFrame(FrameClient::kPing, 0, 0, "ping0001");
  for (;;) {
    auto frame = client.Next();
    ASSERT_TRUE(frame.has_value());
    if (frame->type == FrameClient::kPing && frame->payload == "ping0001") break;
    ASSERT_TRUE(take(*frame)) << "frame type " << int{frame->type} << " on stream "
                              << frame->stream;
  }

  ASSERT_EQ(answers.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::size_t size = cases[i].bulk + cases[i].last;
    SCOPED_TRACE(std::to_string(cases[i].bulk) + " + " + std::to_string(cases[i].last));
    const Answer& answer = answers[static_cast<std::uint32_t>(1 + 2 * i)];
    EXPECT_EQ(answer.status, "200");
    EXPECT_EQ(answer.length, std::to_string(size));
    EXPECT_TRUE(answer.ended);
    EXPECT_EQ(answer.body.size(), size);
    EXPECT_TRUE(answer.body == pattern(size));
  }
  EXPECT_TRUE(testing::PollUntil([&] { return probe_.running == 0; }));
}

TEST_F(Http2Test, LargeUploadArrivesWhole) {
  std::string upload = pattern(8 << 20);
  testing::CurlRequest echo = request("/echo");
  echo.body = upload;
  testing::CurlAnswer transfer = testing::CurlFetch(echo);
  ASSERT_EQ(transfer.result, CURLE_OK);
  EXPECT_EQ(transfer.Get("x-length"), std::to_string(upload.size()));
  EXPECT_TRUE(transfer.body == upload);
}

TEST_F(Http2Test, TrailersTravelBothWays) {
  // libcurl relays the answer's trailers; nghttp also sends request trailers.
  std::string upload = pattern(100000);
  testing::CurlRequest trailers = request("/trailers");
  trailers.body = upload;
  testing::CurlAnswer transfer = testing::CurlFetch(trailers);
  ASSERT_EQ(transfer.result, CURLE_OK);
  EXPECT_TRUE(transfer.body == upload);
  EXPECT_EQ(transfer.Get("x-sum"), std::to_string(upload.size()));

  std::string file = dir_.Path() + "/upload";
  ASSERT_FALSE(platform::ReplaceFile(file, upload, 0600));
  std::string output = runTool("nghttp -v -n -d " + file +
                               " --trailer 'x-client-trailer: from-client' " + url("/trailers"));
  if (output.empty()) GTEST_SKIP() << "nghttp is not installed";
  EXPECT_THAT(output, HasSubstr("x-sum: " + std::to_string(upload.size())));
  EXPECT_THAT(output, HasSubstr("x-got: from-client"));
}

TEST_F(Http2Test, EventStreamReachesTheClientEventByEvent) {
  testing::CurlRequest events = request("/sse");
  // The second event is sent only once the first one arrived here.
  events.onData = [this](const std::string& body) {
    if (body.find("data: 1\n\n") != std::string::npos) probe_.released = true;
  };
  testing::CurlAnswer transfer = testing::CurlFetch(events);
  ASSERT_EQ(transfer.result, CURLE_OK);
  EXPECT_EQ(transfer.body, "data: 1\n\ndata: 2\n\n");
  EXPECT_EQ(transfer.Get("content-type"), "text/event-stream");
}

TEST_F(Http2Test, AbortedAndFailingStreamsLeaveTheOthersAlone) {
  std::vector<testing::CurlRequest> requests;
  for (const char* path : {"/abort", "/size/200000", "/throw", "/size/70000"}) {
    requests.push_back(request(path));
  }
  std::vector<testing::CurlAnswer> transfers = testing::CurlFetchAll(requests);
  // A reset stream shows as an incomplete answer.
  EXPECT_THAT(transfers[0].result, AnyOf(CURLE_HTTP2_STREAM, CURLE_PARTIAL_FILE));
  EXPECT_THAT(transfers[2].result, AnyOf(CURLE_HTTP2_STREAM, CURLE_PARTIAL_FILE));
  ASSERT_EQ(transfers[1].result, CURLE_OK);
  ASSERT_EQ(transfers[3].result, CURLE_OK);
  EXPECT_TRUE(transfers[1].body == pattern(200000));
  EXPECT_TRUE(transfers[3].body == pattern(70000));
  EXPECT_TRUE(logs_.Contains("http: panic serving 127.0.0.1:1: handler fault"));
}

TEST_F(Http2Test, H2loadManyStreams) {
  std::string output = runTool("h2load -n 400 -c 1 -m 100 " + url("/size/3000"));
  if (output.empty()) GTEST_SKIP() << "h2load is not installed";
  EXPECT_THAT(output, HasSubstr("400 succeeded, 0 failed, 0 errored"));
  EXPECT_THAT(output, HasSubstr("Application protocol: h2"));
}

TEST_F(Http2Test, HostAndCookiesComeFromHttp2Fields) {
  struct Case {
    const char* authority;
    std::vector<std::pair<std::string, std::string>> fields;
    const char* host;
    const char* cookie;
  };
  const Case cases[] = {
      {"app.example:8443",
       {{"host", "other.example"}, {"cookie", "a=1"}, {"cookie", "b=2"}},
       "app.example:8443",
       "a=1; b=2"},
      {"", {{"host", "fallback.example"}, {"cookie", "only=1"}}, "fallback.example", "only=1"},
  };
  FrameClient client(port_);
  client.Start();
  std::uint32_t stream = 1;
  for (const Case& c : cases) {
    client.Request(stream, "GET", "/echo", c.fields, true, c.authority);
    auto headers = client.NextOf(FrameClient::kHeaders, stream);
    ASSERT_TRUE(headers.has_value()) << c.host;
    EXPECT_EQ(headers->headers[":status"], "200");
    EXPECT_EQ(headers->headers["x-host"], c.host);
    EXPECT_EQ(headers->headers["x-cookie"], c.cookie);
    EXPECT_EQ(headers->headers["x-has-body"], "no");
    stream += 2;
  }
}

TEST_F(Http2Test, ResetStreamsEndOnlyThemselves) {
  FrameClient client(port_);
  client.Start();
  client.Request(1, "GET", "/hold", {}, true);
  ASSERT_TRUE(testing::PollUntil([&] { return probe_.running == 1; }));
  // The client gives up on stream 1: its handler learns the client is gone.
  client.SendFrame(FrameClient::kRstStream, 0, 1, std::string("\0\0\0\x08", 4));  // CANCEL
  EXPECT_TRUE(testing::PollUntil([&] { return probe_.clientGone == 1; }));

  // A handler that aborts mid-answer resets its stream with INTERNAL_ERROR.
  client.Request(3, "GET", "/abort", {}, true);
  auto reset = client.NextOf(FrameClient::kRstStream, 3);
  ASSERT_TRUE(reset.has_value());
  EXPECT_EQ(reset->Word(), static_cast<std::uint32_t>(NGHTTP2_INTERNAL_ERROR));

  client.Request(5, "GET", "/size/10", {}, true);
  auto headers = client.NextOf(FrameClient::kHeaders, 5);
  ASSERT_TRUE(headers.has_value());
  EXPECT_EQ(headers->headers[":status"], "200");
}

TEST_F(Http2Test, OversizedRequestHeadersGet431) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  Fields overLimit;  // 17 fields of 62000 bytes: just over 1 MiB
  for (int i = 0; i < 17; ++i) {
    overLimit.emplace_back("x-big-" + std::to_string(i), std::string(62000, 'v'));
  }
  struct Case {
    const char* name;
    Fields fields;
    const char* status;
  };
  const Case cases[] = {
      {"a header list just over 1 MiB", overLimit, "431"},
      // Split cookies are joined into one field, which has room for 64 KiB.
      {"cookies joined past 64 KiB",
       {{"cookie", std::string(40000, 'c')}, {"cookie", std::string(40000, 'd')}},
       "431"},
      // The longest name and value a field of the request head can hold, and
      // one byte more.
      {"a value of 65533 bytes", {{"x-long", std::string(65533, 'v')}}, "200"},
      {"a value of 65534 bytes", {{"x-long", std::string(65534, 'v')}}, "431"},
      {"a name of 65534 bytes", {{std::string(65534, 'n'), "v"}}, "431"},
      {"a name of 65533 bytes", {{std::string(65533, 'n'), "v"}}, "200"},
  };
  FrameClient client(port_);
  client.Start();
  std::uint32_t stream = 1;
  int served = 0;
  for (const Case& c : cases) {
    client.Request(stream, "GET", "/size/10", c.fields, true);
    auto headers = client.NextOf(FrameClient::kHeaders, stream);
    ASSERT_TRUE(headers.has_value()) << c.name;
    EXPECT_EQ(headers->headers[":status"], c.status) << c.name;
    if (std::string_view(c.status) == "200") ++served;
    stream += 2;
  }
  // The handler never sees a head over the limit.
  EXPECT_EQ(probe_.served, served);
}

TEST_F(Http2Test, HeaderBlockOverTheLimitIsNotProcessedFurther) {
  // One field of 4000 bytes enters the decoder's table, then 64 Ki one-byte
  // references to it follow: 256 MiB of header fields in 68 KiB of frames.
  // :method GET, :scheme https, :path /, :authority localhost (not indexed)
  const std::string head = "\x82\x87\x84\x01\x09localhost";
  std::string block = head;
  block += std::string("\x40\x05x-big\x7f\xa1\x1e", 10);  // literal, indexed, 4000 bytes
  block += std::string(4000, 'v');
  block += std::string(64 << 10, '\xbe');  // index 62: the newest table entry
  FrameClient client(port_);
  client.Start();
  client.SendHeaderBlock(1, block, true);
  auto headers = client.NextOf(FrameClient::kHeaders, 1);
  ASSERT_TRUE(headers.has_value());
  EXPECT_EQ(headers->headers[":status"], "431");
  EXPECT_TRUE(headers->flags & FrameClient::kEndStream);

  // The decoder's table stayed whole: a later block referring to it decodes.
  client.SendHeaderBlock(3, head + "\xbe", true);
  for (;;) {
    auto frame = client.Next();
    ASSERT_TRUE(frame.has_value());
    // The client is told to stop sending, not that its request failed.
    if (frame->type == FrameClient::kRstStream) {
      EXPECT_EQ(frame->Word(), 0u);
    }
    if (frame->type == FrameClient::kHeaders && frame->stream == 3) {
      EXPECT_EQ(frame->headers[":status"], "404");
      break;
    }
  }
  // About 260 fields fill the 1 MiB limit; none of the rest of the block
  // reaches the header checks.
  EXPECT_LT(headerFieldsSeen(), 300u);
}

TEST_F(Http2Test, BrokenInputEndsTheConnectionCleanly) {
  const std::string settings = FrameClient::FrameBytes(FrameClient::kSettings, 0, 0, "");
  struct Case {
    const char* name;
    std::string bytes;
    bool goAway;
  };
  const Case cases[] = {
      {"garbage after the preface",
       std::string(FrameClient::kPreface) + settings + std::string(200, '\xfe'), true},
      {"HEADERS with a bad HPACK block",
       std::string(FrameClient::kPreface) + settings +
           FrameClient::FrameBytes(FrameClient::kHeaders,
                                   FrameClient::kEndHeaders | FrameClient::kEndStream, 1,
                                   "\xff\xff\xff\xff\x0f\x82"),
       true},
      {"DATA on stream 0",
       std::string(FrameClient::kPreface) + settings +
           FrameClient::FrameBytes(FrameClient::kData, 0, 0, "x"),
       true},
      {"no preface", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    FrameClient client(port_);
    client.Send(c.bytes);
    if (c.goAway) {
      auto goAway = client.NextOf(FrameClient::kGoAway);
      ASSERT_TRUE(goAway.has_value()) << c.name;
      EXPECT_NE(goAway->Word(1), 0u) << c.name;
    }
    EXPECT_TRUE(client.EndsWithOnly(
        {FrameClient::kSettings, FrameClient::kWindowUpdate, FrameClient::kGoAway}))
        << c.name;
  }
  EXPECT_EQ(probe_.maxRunning, 0);
  EXPECT_EQ(testing::CurlFetch(request("/size/10")).result, CURLE_OK);
}

TEST_F(Http2Test, RequestBodyWindowFollowsTheHandlersReads) {
  FrameClient client(port_);
  client.Start();
  client.Request(1, "POST", "/gated", {}, false);
  for (int i = 0; i < 4; ++i) client.SendFrame(FrameClient::kData, 0, 1, std::string(16383, 'u'));
  client.SendFrame(FrameClient::kData, 0, 1, std::string(3, 'u'));  // the whole first window
  // Two ping round trips: whatever the server answers to the body is in by then.
  for (const char* ping : {"ping0001", "ping0002"}) {
    client.SendFrame(FrameClient::kPing, 0, 0, ping);
    while (auto frame = client.Next()) {
      EXPECT_FALSE(frame->type == FrameClient::kWindowUpdate && frame->stream == 1)
          << "the window opened before the handler read";
      EXPECT_NE(frame->type, FrameClient::kRstStream);
      if (frame->type == FrameClient::kPing && frame->payload == ping) break;
    }
  }
  probe_.released = true;
  auto update = client.NextOf(FrameClient::kWindowUpdate, 1);
  ASSERT_TRUE(update.has_value());
  EXPECT_GE(update->Word(), 32768u);
  client.SendFrame(FrameClient::kData, FrameClient::kEndStream, 1, std::string(1000, 'u'));
  auto data = client.NextOf(FrameClient::kData, 1);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->payload, "read 66535");
}

TEST_F(Http2Test, ShutdownSendsGoAwayAndLetsStreamsInProgressFinish) {
  FrameClient busy(port_);
  busy.Start();
  busy.Request(1, "GET", "/gated", {}, true);
  ASSERT_TRUE(testing::PollUntil([&] { return probe_.running == 1; }));
  FrameClient idle(port_);
  idle.Start();
  idle.Request(1, "GET", "/size/10", {}, true);
  for (;;) {
    auto data = idle.NextOf(FrameClient::kData, 1);
    ASSERT_TRUE(data.has_value());
    if (data->flags & FrameClient::kEndStream) break;
  }

  EXPECT_TRUE(shutdownConnections());

  // The idle connection is told and closed at once.
  auto idleGoAway = idle.NextOf(FrameClient::kGoAway);
  ASSERT_TRUE(idleGoAway.has_value());
  EXPECT_EQ(idleGoAway->Word(), 1u);
  EXPECT_TRUE(idle.EndsWithOnly({FrameClient::kSettings, FrameClient::kWindowUpdate}));

  // The busy one learns that stream 1 is the last, which still completes.
  auto goAway = busy.NextOf(FrameClient::kGoAway);
  ASSERT_TRUE(goAway.has_value());
  EXPECT_EQ(goAway->Word(), 1u);
  EXPECT_EQ(goAway->Word(1), static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
  probe_.released = true;
  auto headers = busy.NextOf(FrameClient::kHeaders, 1);
  ASSERT_TRUE(headers.has_value());
  EXPECT_EQ(headers->headers[":status"], "200");
  auto data = busy.NextOf(FrameClient::kData, 1);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->payload, "read 0");
  EXPECT_TRUE(
      busy.EndsWithOnly({FrameClient::kData, FrameClient::kSettings, FrameClient::kWindowUpdate}));
}

TEST_F(Http2Test, FaultsInAStreamEndOnlyThatStream) {
  struct Case {
    const char* path;
    bool clientResets;  // the fault follows the client's reset of the stream
    const char* logged;
  };
  const Case cases[] = {
      {"/throw", false, "http: panic serving 127.0.0.1:1: handler fault"},
      {"/throw-other", false, "http: panic serving 127.0.0.1:1: unknown exception"},
      {"/watch-throws", true, "http: panic serving 127.0.0.1:1: watcher fault"},
  };
  for (const Case& c : cases) {
    FrameClient client(port_);
    client.Start();
    client.Request(1, "GET", c.path, {}, true);
    if (c.clientResets) {
      ASSERT_TRUE(testing::PollUntil([&] { return probe_.running == 1; })) << c.path;
      client.SendFrame(FrameClient::kRstStream, 0, 1, std::string("\0\0\0\x08", 4));  // CANCEL
    } else {
      auto reset = client.NextOf(FrameClient::kRstStream, 1);
      ASSERT_TRUE(reset.has_value()) << c.path;
      EXPECT_EQ(reset->Word(), static_cast<std::uint32_t>(NGHTTP2_INTERNAL_ERROR)) << c.path;
    }
    client.Request(3, "GET", "/size/10", {}, true);
    auto headers = client.NextOf(FrameClient::kHeaders, 3);
    ASSERT_TRUE(headers.has_value()) << c.path;
    EXPECT_EQ(headers->headers[":status"], "200") << c.path;
    EXPECT_TRUE(logs_.Contains(c.logged)) << c.path;
    // The failed stream is over: nothing keeps the connection busy.
    EXPECT_TRUE(testing::PollUntil([&] { return !anyBusy(); })) << c.path;
  }
  EXPECT_FALSE(shutdownConnections());
  EXPECT_TRUE(testing::PollUntil([&] { return http2Connections() == 0; }));
}

TEST_F(Http2Test, ConnectPresentsItsAuthorityAsTheTarget) {
  FrameClient client(port_);
  client.Start();
  client.Request(1, "CONNECT", "", {}, false, "other.example:443");
  auto headers = client.NextOf(FrameClient::kHeaders, 1);
  ASSERT_TRUE(headers.has_value());
  EXPECT_EQ(headers->headers["x-method"], "CONNECT");
  EXPECT_EQ(headers->headers["x-target"], "other.example:443");
  EXPECT_EQ(headers->headers["x-host"], "other.example:443");
}

// Connections under a server with short limits; the first request's leaves
// room for a TLS handshake on a loaded machine.
constexpr ConnectionLimits kShortLimits{std::chrono::seconds(1), std::chrono::milliseconds(300)};

TEST_F(Http2Test, ConnectionsWithoutAStreamTimeOut) {
  auto server = startServer(kShortLimits);
  struct Case {
    const char* name;
    std::function<void(FrameClient&)> act;
    std::uint32_t lastStream;
  };
  const Case cases[] = {
      {"no request", [](FrameClient&) {}, 0},
      // HEADERS without END_HEADERS: the head never completes. (The
      // server's SETTINGS are acknowledged first: nothing may come between
      // HEADERS and its CONTINUATION.)
      {"half a request head",
       [](FrameClient& client) {
         client.NextOf(FrameClient::kSettings);
         client.SendFrame(FrameClient::kHeaders, 0, 1, std::string("\x82\x87\x84", 3));
       },
       1},
      {"idle after an answer",
       [](FrameClient& client) {
         client.Request(1, "GET", "/size/10", {}, true);
         auto data = client.NextOf(FrameClient::kData, 1);
         ASSERT_TRUE(data.has_value());
       },
       1},
  };
  // The connections wait side by side, so the test waits for the first
  // request's limit once.
  std::vector<std::unique_ptr<FrameClient>> clients;
  for (const Case& c : cases) {
    clients.push_back(std::make_unique<FrameClient>(server->Port()));
    clients.back()->Start();
    c.act(*clients.back());
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const Case& c = cases[i];
    FrameClient& client = *clients[i];
    auto goAway = client.NextOf(FrameClient::kGoAway);
    ASSERT_TRUE(goAway.has_value()) << c.name;
    EXPECT_EQ(goAway->Word(), c.lastStream) << c.name;
    EXPECT_EQ(goAway->Word(1), static_cast<std::uint32_t>(NGHTTP2_NO_ERROR)) << c.name;
    EXPECT_TRUE(client.EndsWithOnly({FrameClient::kSettings, FrameClient::kWindowUpdate}))
        << c.name;
  }
  EXPECT_FALSE(server->Shutdown());
}

TEST_F(Http2Test, NoTimeoutWhileAStreamIsOpen) {
  auto server = startServer(kShortLimits);
  FrameClient client(server->Port());
  client.Start();
  client.Request(1, "GET", "/gated", {}, true);
  ASSERT_TRUE(testing::PollUntil([&] { return probe_.running == 1; }));
  // The pause outlasts both limits.
  std::this_thread::sleep_for(kShortLimits.firstRequest + std::chrono::milliseconds(200));
  // A ping round trip: whatever the server sent meanwhile is in by then.
  client.SendFrame(FrameClient::kPing, 0, 0, "ping0001");
  while (auto frame = client.Next()) {
    ASSERT_NE(frame->type, FrameClient::kGoAway);
    if (frame->type == FrameClient::kPing && frame->payload == "ping0001") break;
  }
  probe_.released = true;
  auto data = client.NextOf(FrameClient::kData, 1);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->payload, "read 0");
  // Once the stream is over, the idle time counts.
  auto goAway = client.NextOf(FrameClient::kGoAway);
  ASSERT_TRUE(goAway.has_value());
  EXPECT_EQ(goAway->Word(), 1u);
}

}  // namespace
}  // namespace vantorel::server
