#include "packages/client/server/tls_stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "packages/client/testing/server_tls.hpp"
#include "packages/client/testing/test_ca.hpp"

namespace vantorel::server {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using namespace std::chrono_literals;

// Runs `io` until `condition` holds or 10 seconds pass; gives its last value.
bool runUntil(asio::io_context& io, const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition() && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_one_for(10ms);
  }
  return condition();
}

// Runs what is ready until nothing is: a write the peer does not read then waits for room in the
// socket.
void runReady(asio::io_context& io) {
  io.restart();
  while (io.poll() > 0) {
  }
}

struct Written {
  error_code ec;
  std::size_t n = 0;
};

// A TLS connection on loopback within one loop: the server's end a TlsStream, the client's an
// Asio TLS stream. Small socket buffers make a write the client does not read wait soon.
class TlsPair {
 public:
  static constexpr int kSocketBuffer = 64 << 10;

  TlsPair() : tls_(testing::ServerTls(ca_, dir_.Path())) {}

  // False when the connection or a handshake failed.
  bool Connect() {
    tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket client(io_);
    client.open(tcp::v4());
    client.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer));
    client.connect(acceptor.local_endpoint());
    tcp::socket accepted = acceptor.accept();
    accepted.set_option(asio::socket_base::send_buffer_size(kSocketBuffer));
    server_.emplace(std::move(accepted), *tls_);
    client_.emplace(std::move(client), clientTls_);
    std::optional<error_code> serverDone;
    std::optional<error_code> clientDone;
    server_->async_handshake(asio::ssl::stream_base::server,
                             [&](error_code ec) { serverDone = ec; });
    client_->async_handshake(asio::ssl::stream_base::client,
                             [&](error_code ec) { clientDone = ec; });
    return runUntil(io_, [&] { return serverDone && clientDone; }) && !*serverDone && !*clientDone;
  }

  // From now on the client reads all that comes into Received(), until the stream ends.
  void StartReading() {
    client_->async_read_some(asio::buffer(chunk_), [this](error_code ec, std::size_t n) {
      received_.append(chunk_, n);
      if (ec) {
        ended_ = true;
        return;
      }
      StartReading();
    });
  }

  asio::io_context& Io() { return io_; }
  TlsStream& Server() { return *server_; }
  const std::string& Received() const { return received_; }
  bool Ended() const { return ended_; }

 private:
  asio::io_context io_;
  testing::TempDir dir_;
  testing::TestCa ca_;
  std::shared_ptr<asio::ssl::context> tls_;
  asio::ssl::context clientTls_{asio::ssl::context::tls_client};
  std::optional<TlsStream> server_;
  std::optional<asio::ssl::stream<tcp::socket>> client_;
  char chunk_[64 << 10];
  std::string received_;
  bool ended_ = false;
};

// A write cancelled while it waits for the socket leaves a record OpenSSL made of its bytes. No
// later write (nor the shutdown's close_notify) may send that record in its own name: they fail at
// once, and the client gets exactly the bytes the writes were credited for.
TEST(TlsStreamTest, WritesFailAfterACancelledWrite) {
  enum class Cancel { kSlot, kTimer };
  for (Cancel how : {Cancel::kSlot, Cancel::kTimer}) {
    SCOPED_TRACE(how == Cancel::kSlot ? "cancellation slot" : "timer");
    TlsPair pair;
    ASSERT_TRUE(pair.Connect());
    asio::io_context& io = pair.Io();
    TlsStream& server = pair.Server();

    // Far more than the socket buffers hold: it cannot complete while the client does not read.
    const std::string first(4 << 20, 'a');
    std::optional<Written> cancelled;
    asio::cancellation_signal signal;
    asio::steady_timer timer(io, asio::steady_timer::time_point::max());
    if (how == Cancel::kSlot) {
      asio::async_write(
          server, asio::buffer(first),
          asio::bind_cancellation_slot(signal.slot(), [&](error_code ec, std::size_t n) {
            cancelled = Written{ec, n};
          }));
    } else {
      // The way a deadline ends a write: the first of the two to finish cancels the other.
      asio::experimental::make_parallel_group(
          asio::async_write(server, asio::buffer(first), asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(),
                      [&](auto, error_code ec, std::size_t n, error_code) {
                        cancelled = Written{ec, n};
                      });
    }
    runReady(io);
    ASSERT_FALSE(cancelled) << "the write did not wait for the socket";
    if (how == Cancel::kSlot) {
      signal.emit(asio::cancellation_type::terminal);
    } else {
      timer.cancel();
    }
    ASSERT_TRUE(runUntil(io, [&] { return cancelled.has_value(); }));
    EXPECT_EQ(cancelled->ec, asio::error::operation_aborted);
    EXPECT_LT(cancelled->n, first.size());

    pair.StartReading();
    const std::string second(64 << 10, 'b');
    std::optional<Written> after;
    server.async_write_some(asio::buffer(second), [&](error_code ec, std::size_t n) {
      after = Written{ec, n};
    });
    ASSERT_TRUE(runUntil(io, [&] { return after.has_value(); }));
    EXPECT_EQ(after->ec, asio::error::operation_aborted);
    EXPECT_EQ(after->n, 0u);
    std::optional<error_code> shutdown;
    server.async_shutdown([&](error_code ec) { shutdown = ec; });
    ASSERT_TRUE(runUntil(io, [&] { return shutdown.has_value(); }));
    EXPECT_EQ(*shutdown, asio::error::operation_aborted);

    // All the server has sent reaches the client, up to the end of the stream.
    server.next_layer().shutdown(tcp::socket::shutdown_send);
    ASSERT_TRUE(runUntil(io, [&] { return pair.Ended(); }));
    const std::string& received = pair.Received();
    EXPECT_EQ(std::count(received.begin(), received.end(), 'b'), static_cast<long>(after->n));
    EXPECT_EQ(received.size(), cancelled->n + after->n);
    EXPECT_TRUE(received == first.substr(0, cancelled->n) + second.substr(0, after->n));
  }
}

// A write that filled the socket completes only once OpenSSL holds none of its bytes back, so that
// the next write, of other bytes, goes out as itself.
TEST(TlsStreamTest, AWriteLeavesNoRecordForTheNextOne) {
  TlsPair pair;
  ASSERT_TRUE(pair.Connect());
  asio::io_context& io = pair.Io();
  TlsStream& server = pair.Server();

  const std::string first(4 << 20, 'a');
  std::optional<Written> firstDone;
  server.async_write_some(asio::buffer(first), [&](error_code ec, std::size_t n) {
    firstDone = Written{ec, n};
  });
  runReady(io);
  pair.StartReading();
  ASSERT_TRUE(runUntil(io, [&] { return firstDone.has_value(); }));
  ASSERT_FALSE(firstDone->ec);
  ASSERT_GT(firstDone->n, 0u);

  const std::string second(64 << 10, 'b');
  std::optional<Written> secondDone;
  asio::async_write(server, asio::buffer(second), [&](error_code ec, std::size_t n) {
    secondDone = Written{ec, n};
  });
  ASSERT_TRUE(runUntil(io, [&] { return secondDone.has_value(); }));
  ASSERT_FALSE(secondDone->ec);

  server.next_layer().shutdown(tcp::socket::shutdown_send);
  ASSERT_TRUE(runUntil(io, [&] { return pair.Ended(); }));
  const std::string& received = pair.Received();
  EXPECT_EQ(received.size(), firstDone->n + second.size());
  EXPECT_EQ(std::count(received.begin(), received.end(), 'b'), static_cast<long>(second.size()));
  EXPECT_TRUE(received == first.substr(0, firstDone->n) + second);
}

}  // namespace
}  // namespace vantorel::server
