#include "packages/client/server/http2_connection.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "packages/client/coro/nothrow.hpp"
#include "packages/client/server/http2_stream.hpp"
#include "packages/client/testing/http2_frame_client.hpp"
#include "packages/client/testing/log_capture.hpp"
#include "packages/client/testing/server_tls.hpp"
#include "packages/client/testing/spawn.hpp"
#include "packages/client/testing/test_ca.hpp"

namespace vantorel::server {
namespace {

using tcp = asio::ip::tcp;
using coro::kNothrow;
using FrameClient = testing::Http2FrameClient;
using namespace std::chrono_literals;

// Serves each request with the test's function (none: an empty 200).
class FunctionHandler final : public Handler {
 public:
  using Function = std::function<asio::awaitable<void>(Exchange&)>;
  explicit FunctionHandler(const Function& function) : function_(function) {}

  asio::awaitable<void> Serve(Exchange& exchange) override {
    if (function_) co_await function_(exchange);
  }

 private:
  const Function& function_;
};

// A TLS listener on 127.0.0.1 whose connections are served by Http2Connection
// in an event loop of the fixture's own. It counts the connections whose Run
// returned, and can hold its loop while a client writes.
class Http2ConnectionTest : public ::testing::Test {
 protected:
  Http2ConnectionTest() {
    loop_ = std::make_shared<LoopState>();
    loop_->executor = io_.get_executor();
    loop_->tls = testing::ServerTls(ca_, dir_.Path(), {"h2"});
    loop_->handler = std::make_shared<FunctionHandler>(serve_);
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

  ~Http2ConnectionTest() override {
    runInLoop([this] {
      error_code ignored;
      acceptor_.close(ignored);
      return 0;
    });
    closeAll();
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

  // Holds the loop while `send` starts in a thread of its own, until
  // `bytes` wait in the server's socket: the loop goes on with those bytes to
  // read at once. Returns the thread.
  std::thread sendWhileHeld(std::function<void()> send, std::size_t bytes) {
    std::promise<void> holding;
    std::promise<bool> held;
    asio::post(io_, [&] {
      holding.set_value();
      held.set_value(eventually([&] {
        error_code ignored;
        for (Http2Connection::Stream* stream : streams_) {
          if (stream->next_layer().available(ignored) >= bytes) return true;
        }
        return false;
      }));
    });
    holding.get_future().wait();
    std::thread sender(std::move(send));
    EXPECT_TRUE(held.get_future().get()) << "the client's bytes did not arrive";
    return sender;
  }

  // Waits up to `limit` for `condition`.
  template <typename Fn>
  static bool eventually(Fn condition, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  void setIdleLimit(std::chrono::steady_clock::duration limit) {
    runInLoop([this, limit] {
      loop_->limits.idle = limit;
      return 0;
    });
  }

  bool runEnded() { return runsEnded_ > 0; }

  // Closes every connection's socket, one whose reader is stuck included,
  // and waits until they have ended.
  void closeAll() {
    runInLoop([this] {
      error_code ignored;
      for (Http2Connection::Stream* stream : streams_) stream->next_layer().close(ignored);
      return 0;
    });
    EXPECT_TRUE(eventually([this] { return runInLoop([this] { return streams_.empty(); }); }));
  }

  testing::LogCapture logs_;
  testing::TempDir dir_;
  testing::TestCa ca_;
  FunctionHandler::Function serve_;
  std::atomic<int> runsEnded_{0};
  // Header fields the last connection to end looked at.
  std::atomic<std::uint64_t> fieldsSeen_{0};
  std::uint16_t port_ = 0;

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kNothrow);
      if (ec) co_return;
      testing::Spawn(io_, serve(std::move(socket)));
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Room for what a client sends while the loop is held.
    socket.set_option(asio::socket_base::receive_buffer_size(1 << 20), ignored);
    ConnectionState state;
    Http2Connection::Stream stream(std::move(socket), *loop_->tls);
    state.opened = std::chrono::steady_clock::now();
    streams_.insert(&stream);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kNothrow);
    if (!ec && NegotiatedHttp2(stream)) {
      Http2Connection connection(stream, loop_, state, "127.0.0.1:1", "127.0.0.1");
      co_await connection.Run();
      fieldsSeen_ = connection.HeaderFieldsSeen();
      ++runsEnded_;
    }
    streams_.erase(&stream);
    stream.next_layer().close(ignored);
  }

  asio::io_context io_{1};
  tcp::acceptor acceptor_{io_};
  std::shared_ptr<LoopState> loop_;
  // Touched in the loop only.
  std::set<Http2Connection::Stream*> streams_;
  std::thread thread_;
};

// A GET of https://localhost/ as an HPACK block.
const std::string kGetHead("\x82\x87\x84\x01\x09localhost", 14);
const std::string kClientGoAway =
    FrameClient::FrameBytes(FrameClient::kGoAway, 0, 0, std::string(8, '\0'));

// `size` bytes of frames of a type HTTP/2 ignores.
std::string ignoredFrames(std::size_t size) {
  std::string out;
  while (out.size() < size) out += FrameClient::FrameBytes(0xfa, 0, 0, std::string(16384, 'f'));
  return out;
}

// An HPACK string: no Huffman code, the length as an integer of 7-bit prefix.
std::string hpackString(const std::string& text) {
  std::string out;
  std::size_t length = text.size();
  if (length < 127) {
    out += static_cast<char>(length);
  } else {
    out += '\x7f';
    for (length -= 127; length >= 128; length /= 128) {
      out += static_cast<char>(length % 128 + 128);
    }
    out += static_cast<char>(length);
  }
  return out + text;
}

// Once nothing is left to send and nothing more is wanted from the client,
// the connection ends, although the client keeps sending: its reader may
// have a read completed already when the writer ends.
TEST_F(Http2ConnectionTest, EndsWhenItsWriterEndsWithReadsInFlight) {
  setIdleLimit(std::chrono::steady_clock::duration::zero());
  struct Case {
    const char* name;
    std::string first;
  };
  const Case cases[] = {
      // DATA on stream 0: the server answers with GOAWAY and ends the session.
      {"a connection error", FrameClient::FrameBytes(FrameClient::kData, 0, 0, "x")},
      {"the client's GOAWAY", kClientGoAway},
      // Once it is answered, the connection is idle, and over its limit.
      {"the idle limit",
       FrameClient::FrameBytes(FrameClient::kHeaders,
                               FrameClient::kEndHeaders | FrameClient::kEndStream, 1, kGetHead)},
  };
  for (const Case& c : cases) {
    runsEnded_ = 0;
    FrameClient client(port_);
    client.Start();
    ASSERT_TRUE(client.NextOf(FrameClient::kSettings).has_value()) << c.name;
    // The client goes on sending until it is done or the connection closed.
    std::thread more =
        sendWhileHeld([&client, &c] { client.Send(c.first + ignoredFrames(1 << 20)); }, 256 << 10);
    EXPECT_TRUE(eventually([this] { return runEnded(); })) << c.name;
    closeAll();
    more.join();
  }
}

// A head over the limit pauses the reader until its 431 is out. The client
// went away before, so the connection ends with that stream, while the
// client still sends the rest of the head.
TEST_F(Http2ConnectionTest, EndsWhenItsWriterEndsAfterA431) {
  // 34 fields of 62000 bytes: twice the limit.
  std::string block = kGetHead;
  for (int i = 0; i < 34; ++i) {
    block += '\0';  // a literal field, not indexed
    block += hpackString("x-big-" + std::to_string(i)) + hpackString(std::string(62000, 'v'));
  }
  std::string bytes = kClientGoAway;
  for (std::size_t at = 0; at < block.size(); at += 16384) {
    std::uint8_t flags = at + 16384 >= block.size() ? FrameClient::kEndHeaders : 0;
    if (at == 0) flags |= FrameClient::kEndStream;
    bytes += FrameClient::FrameBytes(at == 0 ? FrameClient::kHeaders : FrameClient::kContinuation,
                                     flags, 1, std::string_view(block).substr(at, 16384));
  }
  FrameClient client(port_);
  client.Start();
  ASSERT_TRUE(client.NextOf(FrameClient::kSettings).has_value());
  std::thread more([&client, &bytes] { client.Send(bytes); });
  EXPECT_TRUE(eventually([this] { return runEnded(); }));
  closeAll();
  more.join();
  // The head went over the limit (17 fields), so its 431 was due.
  EXPECT_GE(fieldsSeen_, 17u);
}

// The body byte at `position`, so that a byte lost, added or moved shows.
char bodyByte(std::uint64_t position) { return static_cast<char>((position * 2654435761u) >> 13); }

// FNV-1a.
void addToChecksum(std::uint64_t& sum, const char* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    sum = (sum ^ static_cast<unsigned char>(data[i])) * 0x100000001b3u;
  }
}

constexpr std::uint64_t kChecksumStart = 0xcbf29ce484222325u;

// The upload a libcurl transfer sends: the body bytes in order, and their
// checksum so far.
struct Upload {
  std::uint64_t size = 0;
  std::uint64_t sent = 0;
  std::uint64_t checksum = kChecksumStart;

  static std::size_t read(char* data, std::size_t, std::size_t room, void* self) {
    auto& upload = *static_cast<Upload*>(self);
    std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(room, upload.size - upload.sent));
    for (std::size_t i = 0; i < n; ++i) data[i] = bodyByte(upload.sent + i);
    addToChecksum(upload.checksum, data, n);
    upload.sent += n;
    return n;
  }
};

std::size_t ignoreBody(char*, std::size_t, std::size_t size, void*) { return size; }

// A handler slower than its client holds no more of the request body than
// the stream's window, however long the body.
TEST_F(Http2ConnectionTest, RequestBodyBufferStaysWithinTheWindow) {
  constexpr std::uint64_t kBody = 64 << 20;
  constexpr std::size_t kPiece = 4 << 10;
  struct Seen {
    std::uint64_t bytes = 0;
    std::uint64_t checksum = kChecksumStart;
    std::size_t peakCapacity = 0;
    bool failed = false;
  };
  auto done = std::make_shared<std::promise<Seen>>();
  runInLoop([&] {
    serve_ = [done](Exchange& exchange) -> asio::awaitable<void> {
      auto& stream = dynamic_cast<http2_internal::Http2Stream&>(exchange);
      asio::steady_timer pause(co_await asio::this_coro::executor);
      Seen seen;
      std::array<char, kPiece> buffer;
      for (;;) {
        // Small reads, each once more than a piece is waiting (or the rest
        // of the body is all there): until the end, the buffer never empties.
        // A transfer that broke off is read as it is after a while.
        auto giveUp = std::chrono::steady_clock::now() + 5s;
        while (stream.BodyBuffered() <= kPiece && seen.bytes + stream.BodyBuffered() < kBody &&
               std::chrono::steady_clock::now() < giveUp) {
          pause.expires_after(100us);
          co_await pause.async_wait(kNothrow);
        }
        auto [ec, n] = co_await exchange.ReadBody(asio::buffer(buffer));
        seen.peakCapacity = std::max(seen.peakCapacity, stream.BodyBufferCapacity());
        if (ec) seen.failed = true;
        if (ec || n == 0) break;
        addToChecksum(seen.checksum, buffer.data(), n);
        seen.bytes += n;
      }
      done->set_value(seen);
      co_await exchange.Finish();
    };
    return 0;
  });

  // libcurl sends as fast as the stream's window allows.
  Upload upload{kBody};
  std::string caFile = ca_.WriteCertificateFile(dir_.Path() + "/ca.pem");
  std::string url = "https://127.0.0.1:" + std::to_string(port_) + "/upload";
  CURL* easy = curl_easy_init();
  curl_slist* fields = curl_slist_append(nullptr, "Expect:");
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(kBody));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, fields);
  curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Upload::read);
  curl_easy_setopt(easy, CURLOPT_READDATA, &upload);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &ignoreBody);
  CURLcode result = curl_easy_perform(easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(easy);
  curl_slist_free_all(fields);
  EXPECT_EQ(result, CURLE_OK);
  EXPECT_EQ(status, 200);

  auto seen = done->get_future();
  ASSERT_EQ(seen.wait_for(10s), std::future_status::ready);
  Seen got = seen.get();
  EXPECT_FALSE(got.failed);
  EXPECT_EQ(got.bytes, kBody);
  EXPECT_EQ(got.checksum, upload.checksum);
  EXPECT_LE(got.peakCapacity, 2 * http2_internal::kStreamWindow);
}

}  // namespace
}  // namespace vantorel::server
