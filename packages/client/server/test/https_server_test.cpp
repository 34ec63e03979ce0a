#include "packages/client/server/https_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "packages/client/logging/logging.hpp"
#include "packages/client/testing/log_capture.hpp"
#include "packages/client/testing/server_tls.hpp"
#include "packages/client/testing/test_ca.hpp"
#include "packages/client/testing/tls_client.hpp"
#include "packages/client/testing/wait.hpp"

namespace vantorel::server {
namespace {

using ::testing::HasSubstr;
using testing::RawClient;
using ::testing::StartsWith;

// Completes only by throwing from the completion step, outside the awaiting
// coroutine, so the exception leaves the event loop's run() and the pending
// operation (with the coroutine waiting on it) is dropped.
asio::awaitable<void> throwInLoop() {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [](auto handler) {
        auto executor = asio::get_associated_executor(handler);
        asio::post(executor, [held = std::move(handler)]() mutable {
          throw std::runtime_error("loop fault");
        });
      },
      asio::use_awaitable);
}

constexpr std::size_t kLargePiece = 64 << 10;
constexpr int kLargePieces = 128;

// What the handler saw, for the tests to check.
struct Observed {
  std::mutex mutex;
  std::vector<std::string> targets;
  error_code bodyError;
  std::atomic<bool> bodyRead{false};
  std::atomic<bool> clientGone{false};
  // Requests in the handler: the test waits for them to end before what
  // they touch goes away.
  std::atomic<int> serving{0};
  // The sizes of the body pieces "/pieces" read, in order.
  std::vector<std::size_t> pieces;

  std::vector<std::string> Targets() {
    std::lock_guard lock(mutex);
    return targets;
  }
  std::vector<std::size_t> Pieces() {
    std::lock_guard lock(mutex);
    return pieces;
  }
  error_code BodyError() {
    std::lock_guard lock(mutex);
    return bodyError;
  }
};

// Answers by path: "/hello" a fixed body, "/stream" a body of unknown
// length, "/hold" once the test releases it ("/hold-watching" watching the
// client meanwhile), "/throw" with an exception, "/throw-in-loop" with an
// exception that escapes to the event loop. "/read" reads the request
// body and answers 400 when it is malformed ("/pieces" too, noting the size
// of each piece read into a 64 KiB buffer); "/read-watching" watches the
// client from the start, reads the body and then waits for the client to go
// or the test to release it.
class TestHandler final : public Handler {
 public:
  TestHandler(std::atomic<bool>& released, Observed& observed,
              std::shared_ptr<std::atomic<int>> live)
      : released_(released), observed_(observed), live_(std::move(live)) {
    ++*live_;
  }
  ~TestHandler() override { --*live_; }

  asio::awaitable<void> Serve(Exchange& exchange) override {
    ++observed_.serving;
    struct Done {
      std::atomic<int>& serving;
      ~Done() { --serving; }
    } done{observed_.serving};
    std::string_view target = exchange.Request().target();
    {
      std::lock_guard lock(observed_.mutex);
      observed_.targets.emplace_back(target);
    }
    if (target == "/throw") throw std::runtime_error("handler fault");
    if (target == "/throw-in-loop") co_await throwInLoop();
    bool watch = target == "/hold-watching" || target == "/read-watching";
    if (watch) exchange.WatchClient([this] { observed_.clientGone = true; });
    if (target == "/read" || target == "/read-watching" || target == "/pieces") {
      error_code ec = co_await readBody(exchange, target == "/pieces" ? &observed_ : nullptr);
      std::lock_guard lock(observed_.mutex);
      observed_.bodyError = ec;
    }
    observed_.bodyRead = true;
    if (target == "/hold" || watch) {
      asio::steady_timer timer(exchange.Executor());
      while (!released_ && !observed_.clientGone) {
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      co_await exchange.StopWatching();
    }
    if (target == "/large") {
      // 8 MiB of lettered 64 KiB pieces, more than the socket buffers take.
      co_await exchange.WriteHead(200, BodyMode::kLength, kLargePieces * kLargePiece);
      std::string piece(kLargePiece, ' ');
      for (int i = 0; i < kLargePieces; ++i) {
        std::fill(piece.begin(), piece.end(), static_cast<char>('A' + i % 26));
        if (co_await exchange.WriteBody(asio::buffer(piece))) co_return;
      }
      co_await exchange.Finish();
      co_return;
    }
    if (target == "/stream") {
      co_await exchange.WriteHead(200, BodyMode::kUnknown);
      co_await exchange.WriteBody(asio::buffer("ab", 2));
      co_await exchange.WriteBody(asio::buffer("cd", 2));
      co_await exchange.Finish();
      co_return;
    }
    if (observed_.BodyError()) {
      co_await exchange.WriteHead(400, BodyMode::kLength, 0);
      co_await exchange.Finish();
      co_return;
    }
    co_await exchange.WriteHead(200, BodyMode::kLength, 5);
    co_await exchange.WriteBody(asio::buffer("hello", 5));
    co_await exchange.Finish();
  }

 private:
  static asio::awaitable<error_code> readBody(Exchange& exchange, Observed* pieces) {
    std::vector<char> buffer(pieces != nullptr ? 64 << 10 : 4096);
    for (;;) {
      auto [ec, n] = co_await exchange.ReadBody(asio::buffer(buffer));
      if (ec || n == 0) co_return ec;
      if (pieces != nullptr) {
        std::lock_guard lock(pieces->mutex);
        pieces->pieces.push_back(n);
      }
    }
  }

  std::atomic<bool>& released_;
  Observed& observed_;
  std::shared_ptr<std::atomic<int>> live_;
};
// Uses up every descriptor the process may open, under a lowered soft
// limit, until destroyed.
class DescriptorExhaustion {
 public:
  DescriptorExhaustion() {
    // The undefined-behaviour sanitizer checks a virtual call's type the first
    // time it sees it, through a pipe; without descriptors that check fails.
    // The lines logged while descriptors are out go through such a call, so
    // one line goes out first.
    logging::Print("test: using up every descriptor");
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    long highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stol(entry.path().filename().string()));
    }
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(highest) + 16;
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fds_.push_back(fd);
  }
  ~DescriptorExhaustion() {
    for (int fd : fds_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorExhaustion(const DescriptorExhaustion&) = delete;
  DescriptorExhaustion& operator=(const DescriptorExhaustion&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> fds_;
};

// A TCP socket opened now and connected later, when the process may have no
// descriptor left to open one.
class QueuedClient {
 public:
  QueuedClient() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~QueuedClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  QueuedClient(const QueuedClient&) = delete;
  QueuedClient& operator=(const QueuedClient&) = delete;

  bool Connect(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }

 private:
  int fd_;
};

class HttpsServerTest : public ::testing::Test {
 protected:
  HttpsServerTest() {
    caFile_ = ca_.WriteCertificateFile(dir_.Path() + "/ca.pem");
    tls_ = testing::ServerTls(ca_, dir_.Path());
    startServer();
  }
  ~HttpsServerTest() override {
    released_ = true;
    testing::PollUntil([this] { return observed_.serving == 0; });
  }

  std::unique_ptr<HttpsServer> makeServer(ConnectionLimits limits, AcceptRetry retry = {},
                                          std::function<void()> acceptFault = nullptr) {
    auto server = std::make_unique<HttpsServer>(
        tls_,
        [this](const asio::any_io_executor&) {
          return std::make_shared<TestHandler>(released_, observed_, liveHandlers_);
        },
        EventLoops::Instance(), limits, retry);
    server->SetAcceptFaultForTesting(std::move(acceptFault));
    EXPECT_FALSE(server->Listen(0));
    return server;
  }

  // Replaces the server with one that retries accepts as `retry` says.
  void startServer(AcceptRetry retry = {}) {
    server_.reset();
    server_ = makeServer({}, retry);
  }

  std::uint16_t port() const { return server_->Port(); }

  std::vector<std::string> acceptErrors() const {
    std::vector<std::string> out;
    for (const std::string& m : logs_.Messages()) {
      if (m.starts_with("http: Accept")) out.push_back(m);
    }
    return out;
  }

  vantorel::testing::LogCapture logs_;
  vantorel::testing::TempDir dir_;
  vantorel::testing::TestCa ca_;
  std::string caFile_;
  std::atomic<bool> released_{false};
  Observed observed_;
  std::shared_ptr<std::atomic<int>> liveHandlers_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<asio::ssl::context> tls_;
  std::unique_ptr<HttpsServer> server_;
};

TEST_F(HttpsServerTest, PlainHttpOnTheTlsPortGetsTheFixedAnswer) {
  RawClient client(port(), caFile_, /*tls=*/false);
  client.Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(client.ReadAll(),
            "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
  auto messages = logs_.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_THAT(messages[0], StartsWith("http: TLS handshake error from 127.0.0.1:"));
  EXPECT_THAT(messages[0], HasSubstr(": client sent an HTTP request to an HTTPS server"));
}

TEST_F(HttpsServerTest, FailedHandshakeIsLoggedWithTheClientAddress) {
  RawClient client(port(), caFile_, /*tls=*/false);
  client.Send(std::string("\x16\x03\x01\x00\x05hello", 10));
  client.ReadAll();
  client.Close();
  testing::PollUntil([this] { return !logs_.Messages().empty(); });
  auto messages = logs_.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_THAT(messages[0], StartsWith("http: TLS handshake error from 127.0.0.1:"));
}

TEST_F(HttpsServerTest, KeepsConnectionsAliveAndChunksBodiesOfUnknownLength) {
  RawClient client(port(), caFile_);
  ASSERT_TRUE(client.Connected());
  client.Send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string first = client.ReadUntil("hello");
  EXPECT_THAT(first, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(first, HasSubstr("Content-Length: 5\r\n"));
  EXPECT_THAT(first, HasSubstr("Date: "));
  client.Send("GET /stream HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string second = client.ReadUntil("0\r\n\r\n");
  EXPECT_THAT(second, HasSubstr("Transfer-Encoding: chunked\r\n"));
  EXPECT_THAT(second, HasSubstr("\r\n\r\n2\r\nab\r\n2\r\ncd\r\n0\r\n\r\n"));
  // HTTP/1.0 gets the end of such a body as the end of the connection.
  RawClient old(port(), caFile_);
  old.Send("GET /stream HTTP/1.0\r\n\r\n");
  std::string answer = old.ReadAll();
  EXPECT_THAT(answer, HasSubstr("Connection: close\r\n"));
  EXPECT_THAT(answer, ::testing::EndsWith("\r\n\r\nabcd"));
}

TEST_F(HttpsServerTest, ProtocolFaultsGetTheirStatusAndClose) {
  struct Case {
    std::string request;
    std::string status;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(1100 * 1024, 'x') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"BROKEN\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const Case& c : cases) {
    RawClient client(port(), caFile_);
    client.Send(c.request);
    EXPECT_THAT(client.ReadAll(), StartsWith(c.status));
  }
}

TEST_F(HttpsServerTest, FieldsTooLargeToStoreGet431) {
  const std::string huge(70000, 'x');
  const std::string requests[] = {
      "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + huge + "\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nX-" + huge + ": 1\r\n\r\n",
  };
  for (const std::string& request : requests) {
    RawClient client(port(), caFile_);
    client.Send(request);
    EXPECT_THAT(client.ReadAll(), StartsWith("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
  }
  EXPECT_TRUE(observed_.Targets().empty());
  RawClient next(port(), caFile_);
  next.Send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_THAT(next.ReadUntil("hello"), StartsWith("HTTP/1.1 200 OK"));
}

// Framings that a strict reading rejects: each is answered before anything
// reaches the handler, and the connection closes, so bytes after the head are
// never read as a request of their own.
TEST_F(HttpsServerTest, AmbiguousFramingIsRefusedBeforeTheHandler) {
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n";
  struct Case {
    std::string head;
    std::string status;
  };
  const Case cases[] = {
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, identity\r\n", "400"},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: xchunked\r\n", "400"},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity\r\n", "400"},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: \r\n", "400"},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked;q=1\r\n", "400"},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n", "400"},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n", "501"},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
       "501"},
      {"POST / HTTP/1.0\r\nHost: a\r\nTransfer-Encoding: chunked\r\n", "400"},
      {"POST / HTTP/1.1\r\nHost: a\r\nX-Folded: one\r\n two\r\nContent-Length: 0\r\n", "400"},
      {"POST / HTTP/1.1\r\nHost: a\r\nX-Folded:\r\n\ttwo\r\nContent-Length: 0\r\n", "400"},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:\r\n chunked\r\n", "400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    RawClient client(port(), caFile_);
    client.Send(c.head + "\r\n" + smuggled);
    std::string answer = client.ReadAll();
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 " + c.status + " "));
    EXPECT_THAT(answer, HasSubstr("Connection: close\r\n"));
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos);
  }
  EXPECT_TRUE(observed_.Targets().empty());
}

// A body that turns out malformed while the handler reads it: the handler
// sees the parser's error (so it can tell the client's fault from the
// backend's) and the connection closes after the answer.
TEST_F(HttpsServerTest, MalformedBodiesReachTheHandlerAsParseErrors) {
  const std::string huge(70000, 'x');
  const std::string bodies[] = {
      "zz\r\nhello\r\n0\r\n\r\n",
      "5\r\nhello\r\n0\r\nX-Trailer: " + huge + "\r\n\r\n",
      "5\r\nhello\r\n0\r\nX-" + huge + ": 1\r\n\r\n",
  };
  for (const std::string& body : bodies) {
    RawClient client(port(), caFile_);
    client.Send("POST /read HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + body +
                "GET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
    std::string answer = client.ReadAll();
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 400 Bad Request\r\n"));
    EXPECT_THAT(answer, HasSubstr("Connection: close\r\n"));
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos);
    error_code ec = observed_.BodyError();
    EXPECT_EQ(&ec.category(), &make_error_code(http::error::bad_chunk).category()) << ec.message();
    EXPECT_NE(ec, http::error::end_of_stream);
    EXPECT_NE(ec, http::error::partial_message);
  }
  // A well-formed chunked body with trailers still reads to its end.
  RawClient client(port(), caFile_);
  client.Send(
      "POST /read HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n"
      "X-Trailer: t\r\n\r\n");
  EXPECT_THAT(client.ReadUntil("hello"), StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_FALSE(observed_.BodyError());
}

// A large upload reaches the handler in pieces as large as what has arrived
// (a TLS record and more), whatever its framing, not in small slices of a
// read buffer. A piece can be small only after one that filled the handler's
// buffer, so the count bounds them all.
TEST_F(HttpsServerTest, LargeBodiesArriveInLargePieces) {
  constexpr std::size_t kBody = 1 << 20;
  constexpr std::size_t kWrite = 64 << 10;
  const std::string block(kWrite, 'b');
  struct Case {
    std::string framing;
    bool chunked;
  };
  const Case cases[] = {
      {"Content-Length: " + std::to_string(kBody), false},
      {"Transfer-Encoding: chunked", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.framing);
    {
      std::lock_guard lock(observed_.mutex);
      observed_.pieces.clear();
    }
    RawClient client(port(), caFile_);
    ASSERT_TRUE(client.Send("POST /pieces HTTP/1.1\r\nHost: a\r\n" + c.framing + "\r\n\r\n"));
    std::string wire;
    for (std::size_t sent = 0; sent < kBody; sent += kWrite) {
      wire += c.chunked ? "10000\r\n" + block + "\r\n" : block;
    }
    if (c.chunked) wire += "0\r\n\r\n";
    for (std::size_t at = 0; at < wire.size(); at += kWrite) {
      ASSERT_TRUE(client.Send(std::string_view(wire).substr(at, kWrite)));
    }
    EXPECT_THAT(client.ReadUntil("hello"), StartsWith("HTTP/1.1 200 OK\r\n"));
    auto pieces = observed_.Pieces();
    std::size_t total = 0;
    for (std::size_t piece : pieces) total += piece;
    EXPECT_EQ(total, kBody);
    EXPECT_LE(pieces.size(), kBody / (16 << 10) + 2);
  }
}

// An answer larger than the socket takes at once waits for a client that
// reads slowly, and arrives whole and in order.
TEST_F(HttpsServerTest, LargeAnswersWaitForASlowClient) {
  RawClient client(port(), caFile_);
  client.Send("GET /large HTTP/1.1\r\nHost: a\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::string received = client.ReadUntil("\r\n\r\n");
  ASSERT_THAT(received, StartsWith("HTTP/1.1 200 OK\r\n"));
  const std::size_t bodyStart = received.find("\r\n\r\n") + 4;
  for (std::string more; received.size() - bodyStart < kLargePieces * kLargePiece &&
                         !(more = client.ReadSome()).empty();) {
    received += more;
  }
  ASSERT_EQ(received.size() - bodyStart, kLargePieces * kLargePiece);
  for (int i = 0; i < kLargePieces; ++i) {
    std::string_view piece =
        std::string_view(received).substr(bodyStart + i * kLargePiece, kLargePiece);
    ASSERT_EQ(piece.find_first_not_of(static_cast<char>('A' + i % 26)), std::string_view::npos)
        << "piece " << i;
  }
}

TEST_F(HttpsServerTest, ClientLeavingAfterItsBodyWasReadIsNoticed) {
  RawClient client(port(), caFile_);
  client.Send("POST /read-watching HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello");
  ASSERT_TRUE(testing::PollUntil([this] { return observed_.bodyRead.load(); }));
  client.Close();
  EXPECT_TRUE(testing::PollUntil([this] { return observed_.clientGone.load(); }));
}

TEST_F(HttpsServerTest, WatchStoppedBeforeTheBodyWasReadLeavesTheConnectionReusable) {
  released_ = true;
  RawClient client(port(), caFile_);
  // The handler watches and stops without reading the body, which the
  // connection then discards.
  client.Send("POST /hold-watching HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_THAT(client.ReadUntil("hello"), StartsWith("HTTP/1.1 200 OK\r\n"));
  client.Send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_THAT(client.ReadUntil("hello"), StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_FALSE(observed_.clientGone);
}

TEST_F(HttpsServerTest, PipelinedBytesBeyondTheHeaderLimitEndTheWatchNotTheAnswer) {
  RawClient client(port(), caFile_);
  client.Send("GET /hold-watching HTTP/1.1\r\nHost: a\r\n\r\n");
  // A next request whose head is over the limit arrives while the first is held.
  client.Send("GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(1100 * 1024, 'x'));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  released_ = true;
  std::string answers = client.ReadAll();
  EXPECT_THAT(answers, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(answers, HasSubstr("hello"));
  EXPECT_THAT(answers, HasSubstr("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
}

TEST_F(HttpsServerTest, HandlerFaultClosesOnlyItsConnection) {
  RawClient failing(port(), caFile_);
  failing.Send("GET /throw HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(failing.ReadAll(), "");
  EXPECT_THAT(logs_.Messages(), ::testing::Contains(HasSubstr("handler fault")));
  RawClient next(port(), caFile_);
  next.Send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_THAT(next.ReadUntil("hello"), StartsWith("HTTP/1.1 200 OK"));
}

TEST_F(HttpsServerTest, FaultEscapingToTheEventLoopEndsOnlyItsConnection) {
  RawClient held(port(), caFile_);
  held.Send("GET /hold HTTP/1.1\r\nHost: a\r\n\r\n");
  // Connections go to the loops in turn: after one per other loop, the
  // failing connection lands on the held one's loop.
  std::vector<std::unique_ptr<RawClient>> spacers;
  for (std::size_t i = 1; i < EventLoops::Instance().Size(); ++i) {
    spacers.push_back(std::make_unique<RawClient>(port(), caFile_));
  }
  RawClient failing(port(), caFile_);
  failing.Send("GET /throw-in-loop HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(failing.ReadAll(), "");
  // The connection goes while the exception unwinds, before the loop logs it.
  EXPECT_TRUE(testing::PollUntil([&] { return !logs_.Messages().empty(); }));
  EXPECT_THAT(logs_.Messages(), ::testing::ElementsAre("http: panic in event loop: loop fault"));

  released_ = true;
  EXPECT_THAT(held.ReadUntil("hello"), StartsWith("HTTP/1.1 200 OK"));
  RawClient next(port(), caFile_);
  next.Send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_THAT(next.ReadUntil("hello"), StartsWith("HTTP/1.1 200 OK"));
}

TEST_F(HttpsServerTest, ShutdownClosesIdleConnectionsAndLetsBusyOnesFinish) {
  RawClient idle(port(), caFile_);
  idle.Send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
  idle.ReadUntil("hello");
  RawClient busy(port(), caFile_);
  busy.Send("GET /hold HTTP/1.1\r\nHost: a\r\n\r\n");
  // The connection is busy from the moment its head was read, before the handler starts.
  ASSERT_TRUE(
      testing::PollUntil([&] { return std::ranges::count(observed_.Targets(), "/hold") == 1; }));

  errors::Error err = server_->Shutdown();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "context canceled");
  EXPECT_EQ(idle.ReadSome(), "");
  EXPECT_FALSE(testing::PortAccepts(port()));

  released_ = true;
  std::string answer = busy.ReadAll();
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK"));
  EXPECT_THAT(answer, HasSubstr("Connection: close\r\n"));
  EXPECT_THAT(answer, ::testing::EndsWith("hello"));
}

TEST_F(HttpsServerTest, ShutdownWithOnlyIdleConnectionsSucceeds) {
  RawClient idle(port(), caFile_);
  idle.Send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
  idle.ReadUntil("hello");
  // The answer can reach the client before its connection has gone back to
  // waiting for the next request. It does so in the same turn of its loop as
  // the handler returns (the answer is complete, so nothing is awaited in
  // between), and the shutdown runs in a later turn.
  ASSERT_TRUE(testing::PollUntil([&] { return observed_.serving == 0; }));
  EXPECT_FALSE(server_->Shutdown());
  EXPECT_EQ(idle.ReadSome(), "");
}

TEST_F(HttpsServerTest, ConnectionsWaitingTooLongAreClosed) {
  using std::chrono::milliseconds;
  // The first request's limit leaves room for a handshake on a loaded machine;
  // the connections wait side by side, so the test waits for it once.
  constexpr auto kFirstRequest = std::chrono::seconds(1);
  auto server = makeServer({kFirstRequest, /*idle=*/milliseconds(50)});
  struct Case {
    bool tls;
    std::string send;
    std::string answer;  // what arrives before the connection closes
  };
  const Case cases[] = {
      {false, "", ""},                                            // not even the first bytes
      {false, std::string("\x16\x03\x01\x00\x50\x01", 6), ""},    // a handshake begun
      {true, "", ""},                                             // no request after the handshake
      {true, "GET /hello HTTP/1.1\r\nHost: a\r\n", ""},           // half a head
      {true, "GET /hello HTTP/1.1\r\nHost: a\r\n\r\n", "hello"},  // idle after an answer
  };
  auto started = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (const Case& c : cases) {
    clients.push_back(std::make_unique<RawClient>(server->Port(), caFile_, c.tls));
    ASSERT_TRUE(clients.back()->Connected()) << c.send;
    clients.back()->Send(c.send);
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.send);
    std::string received = clients[i]->ReadAll();
    if (c.answer.empty()) {
      EXPECT_EQ(received, "");
    } else {
      EXPECT_THAT(received, ::testing::EndsWith(c.answer));
    }
  }
  // The client itself gives up after 10 seconds: an end well before that is
  // the server closing.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kFirstRequest + std::chrono::seconds(4));
  // A handshake that timed out is logged once its connection is closed.
  auto timeouts = [this] {
    auto messages = logs_.Messages();
    return std::count_if(messages.begin(), messages.end(), [](const std::string& m) {
      return m.starts_with("http: TLS handshake error from 127.0.0.1:") && m.ends_with(": timeout");
    });
  };
  EXPECT_TRUE(testing::PollUntil([&] { return timeouts() >= 2; }));
  EXPECT_EQ(timeouts(), 2);
}

TEST_F(HttpsServerTest, NothingIsTimedWhileARequestIsInProgress) {
  using std::chrono::milliseconds;
  // The first request's limit leaves room for a handshake on a loaded machine;
  // the pause outlasts both limits.
  constexpr auto kFirstRequest = std::chrono::seconds(1);
  auto server = makeServer({kFirstRequest, /*idle=*/milliseconds(50)});
  RawClient held(server->Port(), caFile_);
  held.Send("GET /hold HTTP/1.1\r\nHost: a\r\n\r\n");
  RawClient slowBody(server->Port(), caFile_);
  slowBody.Send("POST /read HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nhello");
  std::this_thread::sleep_for(kFirstRequest + milliseconds(200));
  slowBody.Send("hello");
  EXPECT_THAT(slowBody.ReadUntil("hello"), StartsWith("HTTP/1.1 200 OK\r\n"));
  released_ = true;
  EXPECT_THAT(held.ReadUntil("hello"), StartsWith("HTTP/1.1 200 OK\r\n"));
}

TEST(AcceptBackoffTest, WaitsDoubleAndLinesAreLimitedToOnePerSecondWithACount) {
  struct Event {
    int atMs;
    bool failed;
    int waitMs;  // after a failure
    std::string line;
  };
  const std::string kError = "http: Accept error: Too many open files; retrying in ";
  const Event events[] = {
      {0, true, 5, kError + "5ms"},
      {5, true, 10, ""},
      {15, true, 20, ""},
      {35, true, 40, ""},
      {75, true, 80, ""},
      {155, true, 160, ""},
      {315, true, 320, ""},
      {635, true, 640, ""},
      {1275, true, 1000, kError + "1s (7 accept errors not logged since the previous line)"},
      {2275, true, 1000, kError + "1s"},
      {2500, false, 0, ""},
      // A success starts the waits over; the line limit still holds.
      {2505, true, 5, ""},
      {2510, false, 0, ""},
      {3300, false, 0, "http: Accepting again (1 accept error not logged since the previous line)"},
      {3400, false, 0, ""},
  };
  AcceptBackoff backoff;
  auto start = AcceptBackoff::Clock::time_point{} + std::chrono::hours(1);
  for (const Event& e : events) {
    auto now = start + std::chrono::milliseconds(e.atMs);
    if (e.failed) {
      auto step = backoff.Failed("Too many open files", now);
      EXPECT_EQ(step.wait, std::chrono::milliseconds(e.waitMs)) << "at " << e.atMs;
      EXPECT_EQ(step.line, e.line) << "at " << e.atMs;
    } else {
      EXPECT_EQ(backoff.Succeeded(now), e.line) << "at " << e.atMs;
    }
  }
}

TEST_F(HttpsServerTest, AcceptFailuresBackOffAndServingResumesOnceDescriptorsAreFree) {
  // Every failure logged, so the lines count the attempts.
  startServer({.firstDelay = std::chrono::milliseconds(5),
               .maxDelay = std::chrono::seconds(1),
               .logInterval = {}});
  QueuedClient queued;
  auto started = std::chrono::steady_clock::now();
  {
    DescriptorExhaustion exhausted;
    ASSERT_TRUE(queued.Connect(port()));
    // Five attempts take at least 5 + 10 + 20 + 40 ms.
    EXPECT_TRUE(testing::PollUntil([&] { return acceptErrors().size() >= 5; }));
  }
  double elapsedMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  auto errors = acceptErrors();
  ASSERT_FALSE(errors.empty());
  // The waits double from 5 ms: attempt k comes at least 5 * (2^k - 1) ms
  // after the first.
  ASSERT_LE(errors.size(), 1 + static_cast<std::size_t>(std::log2(elapsedMs / 5 + 1)));
  for (std::size_t i = 0; i < errors.size(); ++i) {
    EXPECT_EQ(errors[i], "http: Accept error: Too many open files; retrying in " +
                             std::to_string(5 << i) + "ms");
  }

  RawClient next(port(), caFile_);
  next.Send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_THAT(next.ReadUntil("hello"), StartsWith("HTTP/1.1 200 OK"));
}

// A fault that ends the accept loop (here thrown where the loop's own error
// handling does not reach) does not end accepting: a new loop takes over.
TEST_F(HttpsServerTest, AcceptingGoesOnAfterAFaultEndsTheAcceptLoop) {
  struct Fault {
    std::atomic<int> calls{0};
    std::atomic<bool> armed{false};
  };
  auto fault = std::make_shared<Fault>();
  auto server = makeServer({}, {}, [fault] {
    ++fault->calls;
    if (fault->armed.exchange(false)) throw std::runtime_error("accept loop fault");
  });
  // Once the loop waits for its first connection, the fault comes right
  // after that connection is handed on.
  ASSERT_TRUE(testing::PollUntil([&] { return fault->calls >= 1; }));
  fault->armed = true;
  RawClient first(server->Port(), caFile_);
  first.Send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_THAT(first.ReadUntil("hello"), StartsWith("HTTP/1.1 200 OK"));
  ASSERT_TRUE(testing::PollUntil([&] { return !fault->armed; }));

  RawClient next(server->Port(), caFile_);
  ASSERT_TRUE(next.Connected());
  next.Send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_THAT(next.ReadUntil("hello"), StartsWith("HTTP/1.1 200 OK"));
  EXPECT_THAT(logs_.Messages(),
              ::testing::IsSupersetOf(
                  {"http: panic in accept loop: accept loop fault",
                   "http: Accept error: accepting was interrupted by a fault; retrying in 5ms"}));
}

TEST_F(HttpsServerTest, ShutdownEndsTheWaitAfterAFailedAccept) {
  startServer({.firstDelay = std::chrono::hours(1), .maxDelay = std::chrono::hours(1)});
  QueuedClient queued;
  {
    DescriptorExhaustion exhausted;
    ASSERT_TRUE(queued.Connect(port()));
    testing::PollUntil([&] { return !acceptErrors().empty(); });
  }
  ASSERT_EQ(acceptErrors(),
            std::vector<std::string>{"http: Accept error: Too many open files; retrying in 3600s"});
  // The accept loop now waits an hour; the shutdown ends it, and with it
  // goes the last hold on the run's handlers.
  EXPECT_FALSE(server_->Shutdown());
  testing::PollUntil([&] { return *liveHandlers_ == 0; });
  EXPECT_EQ(*liveHandlers_, 0);
}

TEST_F(HttpsServerTest, ListenFailsForInvalidOrTakenPorts) {
  HttpsServer other(nullptr, nullptr);
  errors::Error tooLarge = other.Listen(70000);
  ASSERT_TRUE(tooLarge);
  EXPECT_THAT(tooLarge.Message(), HasSubstr("70000"));
  EXPECT_TRUE(other.Listen(port()));
}

}  // namespace
}  // namespace vantorel::server
