#include "packages/client/backend/transport.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/pem.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "packages/client/backend/addresses.hpp"
#include "packages/client/backend/answer_parser.hpp"
#include "packages/client/backend/exchange.hpp"
#include "packages/client/backend/http2.hpp"
#include "packages/client/backend/test/run_coroutine.hpp"
#include "packages/client/backend/test/scripted_backend.hpp"
#include "packages/client/coro/nothrow.hpp"
#include "packages/client/testing/gzip.hpp"
#include "packages/client/testing/http2_backend.hpp"
#include "packages/client/testing/log_capture.hpp"
#include "packages/client/testing/spawn.hpp"
#include "packages/client/testing/test_ca.hpp"
#include "packages/client/testing/wait.hpp"

namespace vantorel::backend {
namespace {

namespace http = beast::http;
using testing::Gzip;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using coro::kNothrow;

using test::run;

int selectHttp11(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                 unsigned int inLength, void*) {
  static const unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outLength, kHttp11, sizeof(kHttp11), in, inLength) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// An HTTP/1.1 backend on 127.0.0.1 (TLS with `pair` when given) serving on the test's loop. Every
// answer names the connection it came on ("connection 1", ...), so tests see reuse.
class TestBackend {
 public:
  explicit TestBackend(asio::io_context& io, const testing::KeyPair* pair = nullptr)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        tls_(asio::ssl::context::tls_server) {
    if (pair != nullptr) {
      tls_.use_certificate_chain(asio::buffer(pair->CertificatePem));
      tls_.use_private_key(asio::buffer(pair->PrivateKeyPem), asio::ssl::context::pem);
      SSL_CTX_set_alpn_select_cb(tls_.native_handle(), selectHttp11, nullptr);
    }
    testing::Spawn(io, accept(pair != nullptr));
  }

  std::string Port() const { return std::to_string(acceptor_.local_endpoint().port()); }
  int Accepted() const { return static_cast<int>(connections_.size()); }
  const std::vector<std::string>& Targets() const { return targets_; }
  // Closes the backend's end of every connection.
  void CloseConnections() {
    for (auto& weak : connections_) {
      if (auto connection = weak.lock()) connection->close();
    }
  }

 private:
  asio::awaitable<void> accept(bool tls) {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kNothrow);
      if (ec) co_return;
      auto connection = std::make_shared<beast::tcp_stream>(std::move(socket));
      connections_.push_back(connection);
      testing::Spawn(acceptor_.get_executor(), session(connection, tls, Accepted()));
    }
  }

  asio::awaitable<void> session(std::shared_ptr<beast::tcp_stream> connection, bool tls, int id) {
    if (!tls) co_return co_await serve(*connection, id);
    asio::ssl::stream<beast::tcp_stream&> stream(*connection, tls_);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kNothrow);
    if (!ec) co_await serve(stream, id);
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream, int id) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      auto [readError, read] = co_await http::async_read(stream, buffer, request, kNothrow);
      if (readError) co_return;
      targets_.emplace_back(request.target());
      http::response<http::string_body> response(http::status::ok, 11);
      response.body() = "connection " + std::to_string(id);
      response.keep_alive(request.keep_alive());
      response.prepare_payload();
      auto [writeError, written] = co_await http::async_write(stream, response, kNothrow);
      if (writeError) co_return;
    }
  }

  tcp::acceptor acceptor_;
  asio::ssl::context tls_;
  std::vector<std::weak_ptr<beast::tcp_stream>> connections_;
  std::vector<std::string> targets_;
};

// A CONNECT proxy on 127.0.0.1 that tunnels every request to one backend port whatever host it
// names, or refuses with 403. Records the request lines and Proxy-Authorization values.
class TestConnectProxy {
 public:
  TestConnectProxy(asio::io_context& io, std::string backendPort, bool refuse = false)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        backendPort_(std::move(backendPort)),
        refuse_(refuse) {
    testing::Spawn(io, accept());
  }

  std::string Url() const {
    return "http://user:secret@127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  const std::vector<std::string>& Requests() const { return requests_; }
  const std::vector<std::string>& Authorizations() const { return authorizations_; }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kNothrow);
      if (ec) co_return;
      testing::Spawn(acceptor_.get_executor(),
                     tunnel(std::make_shared<tcp::socket>(std::move(socket))));
    }
  }

  asio::awaitable<void> tunnel(std::shared_ptr<tcp::socket> client) {
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    auto [readError, read] = co_await http::async_read_header(*client, buffer, parser, kNothrow);
    if (readError) co_return;
    const auto& request = parser.get();
    requests_.push_back(std::string(request.method_string()) + " " + std::string(request.target()));
    authorizations_.emplace_back(request[http::field::proxy_authorization]);
    if (refuse_) {
      co_await asio::async_write(
          *client, asio::buffer(std::string("HTTP/1.1 403 Forbidden\r\n\r\n")), kNothrow);
      co_return;
    }
    auto backend = std::make_shared<tcp::socket>(client->get_executor());
    auto [connectError] = co_await backend->async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                      static_cast<unsigned short>(std::stoi(backendPort_))),
        kNothrow);
    if (connectError) co_return;
    co_await asio::async_write(
        *client, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")),
        kNothrow);
    testing::Spawn(client->get_executor(), pipe(client, backend));
    co_await pipe(backend, client);
  }

  static asio::awaitable<void> pipe(std::shared_ptr<tcp::socket> from,
                                    std::shared_ptr<tcp::socket> to) {
    char data[4096];
    for (;;) {
      auto [readError, n] = co_await from->async_read_some(asio::buffer(data), kNothrow);
      if (readError) break;
      auto [writeError, written] = co_await asio::async_write(*to, asio::buffer(data, n), kNothrow);
      if (writeError) break;
    }
    beast::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }

  tcp::acceptor acceptor_;
  std::string backendPort_;
  bool refuse_;
  std::vector<std::string> requests_;
  std::vector<std::string> authorizations_;
};

// One GET through the connection; gives the answer's body.
asio::awaitable<std::string> exchange(Connection& connection, std::string target = "/") {
  http::request<http::empty_body> request(http::verb::get, target, 11);
  request.set(http::field::host, connection.GetTarget().host);
  co_await http::async_write(connection.GetStream(), request, asio::use_awaitable);
  http::response<http::string_body> response;
  co_await http::async_read(connection.GetStream(), connection.ReadAhead(), response,
                            asio::use_awaitable);
  co_return response.body();
}

// Acquires a connection that the test needs; a failure ends the test with its text.
asio::awaitable<std::unique_ptr<Connection>> mustAcquire(Transport& transport,
                                                         const Target& target) {
  auto acquired = co_await transport.Acquire(target);
  if (!acquired.ok()) throw std::runtime_error("acquire failed: " + acquired.error().Message());
  co_return std::move(*acquired);
}

// The error text of a failed Acquire.
std::string failure(const errors::Result<std::unique_ptr<Connection>>& acquired) {
  return acquired.ok() ? "<no error>" : acquired.error().Message();
}

int socketOption(Connection& connection, int level, int name) {
  int value = -1;
  socklen_t length = sizeof(value);
  ::getsockopt(connection.GetStream().Tcp().socket().native_handle(), level, name, &value, &length);
  return value;
}

class TransportTest : public ::testing::Test {
 protected:
  // Makes `ca` the only trusted authority for Transports built afterwards.
  void trust(const testing::TestCa& ca) {
    trusted_.emplace("SSL_CERT_FILE", ca.WriteCertificateFile(dir_.Path() + "/ca.pem"));
  }

  asio::io_context io_;
  testing::TestCa ca_;
  testing::TempDir dir_;
  std::optional<testing::ScopedEnv> trusted_;
  testing::ScopedProxyEnv noProxies_;
};

TEST_F(TransportTest, ExchangesOverPlainAndTls) {
  trust(ca_);
  testing::KeyPair pair = ca_.Issue({"localhost", "127.0.0.1"});
  TestBackend plain(io_);
  TestBackend secure(io_, &pair);
  struct Case {
    std::string scheme, host, port, alpn, answer;
  } cases[] = {
      {"http", "127.0.0.1", plain.Port(), "", "connection 1"},
      {"https", "localhost", secure.Port(), "http/1.1", "connection 1"},
      // Verified against the IP address; a new connection since the last one was not kept.
      {"HTTPS", "127.0.0.1", secure.Port(), "http/1.1", "connection 2"},
  };
  Transport transport(io_.get_executor());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scheme + "://" + c.host);
    run(io_, [&]() -> asio::awaitable<void> {
      Target target1{c.scheme, c.host, c.port};
      auto connection = co_await mustAcquire(transport, target1);
      EXPECT_FALSE(connection->Reused());
      EXPECT_FALSE(connection->ViaHttpProxy());
      EXPECT_EQ(connection->GetStream().Tls(), c.alpn != "");
      EXPECT_EQ(connection->Alpn(), c.alpn);
      EXPECT_EQ(co_await exchange(*connection), c.answer);
      EXPECT_EQ(socketOption(*connection, SOL_SOCKET, SO_KEEPALIVE), 1);
      EXPECT_EQ(socketOption(*connection, IPPROTO_TCP, TCP_KEEPIDLE), 30);
      EXPECT_EQ(socketOption(*connection, IPPROTO_TCP, TCP_KEEPINTVL), 30);
      transport.Release(std::move(connection), false);
    });
  }
}

TEST_F(TransportTest, TrustsAuthoritiesInSslCertDir) {
  // A directory of certificates named by subject hash, as OpenSSL looks them up.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(ca_.CertificatePem().data(), static_cast<int>(ca_.CertificatePem().size())),
      BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  ASSERT_NE(cert, nullptr);
  char name[16];
  std::snprintf(name, sizeof(name), "%08lx.0", X509_subject_name_hash(cert.get()));
  ca_.WriteCertificateFile(dir_.Path() + "/" + name);
  testing::ScopedEnv file("SSL_CERT_FILE", dir_.Path() + "/none.pem");
  testing::ScopedEnv directory("SSL_CERT_DIR", dir_.Path());

  testing::KeyPair pair = ca_.Issue({"localhost"});
  TestBackend backend(io_, &pair);
  Transport transport(io_.get_executor());
  run(io_, [&]() -> asio::awaitable<void> {
    Target target{"https", "localhost", backend.Port()};
    auto connection = co_await mustAcquire(transport, target);
    EXPECT_EQ(co_await exchange(*connection), "connection 1");
  });
}

TEST_F(TransportTest, RejectsCertificatesItCannotVerify) {
  testing::TestCa stranger;
  struct Case {
    const testing::TestCa* trusted;
    std::vector<std::string> names;
    std::string host, reason;
  } cases[] = {
      {&stranger, {"localhost"}, "localhost", "unable to get local issuer certificate"},
      {&ca_, {"other.example"}, "localhost", "certificate is not valid for localhost"},
      {&ca_, {"localhost"}, "127.0.0.1", "certificate is not valid for 127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    trusted_.reset();
    trust(*c.trusted);
    testing::KeyPair pair = ca_.Issue(c.names);
    TestBackend backend(io_, &pair);
    Transport transport(io_.get_executor());
    run(io_, [&]() -> asio::awaitable<void> {
      Target target2{"https", c.host, backend.Port()};
      auto acquired = co_await transport.Acquire(target2);
      EXPECT_EQ(failure(acquired), "tls handshake with " + c.host + ":" + backend.Port() +
                                       ": failed to verify certificate: " + c.reason);
    });
  }
}

TEST_F(TransportTest, ReportsTargetsItCannotReach) {
  std::string closedPort;
  {
    tcp::acceptor probe(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closedPort = std::to_string(probe.local_endpoint().port());
  }
  // Connections complete in the kernel's backlog, but nothing ever answers the TLS hello.
  tcp::acceptor silent(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string silentPort = std::to_string(silent.local_endpoint().port());
  struct Case {
    Target target;
    std::string error;
  } cases[] = {
      {{"http", "127.0.0.1", closedPort},
       "dial tcp 127.0.0.1:" + closedPort + ": connect: connection refused"},
      {{"https", "127.0.0.1", silentPort},
       "tls handshake with 127.0.0.1:" + silentPort + ": timeout"},
      {{"ftp", "127.0.0.1", "21"}, "unsupported protocol scheme \"ftp\""},
      {{"", "127.0.0.1", ""}, "unsupported protocol scheme \"\""},
      {{"http", "", "80"}, "no host in request URL"},
      {{"http", "127.0.0.1", "http"}, "invalid port \"http\""},
      {{"http", "127.0.0.1", "70000"}, "invalid port \"70000\""},
  };
  Transport::Options options;
  options.tlsHandshakeTimeout = 100ms;
  Transport transport(io_.get_executor(), options);
  for (const Case& c : cases) {
    run(io_, [&]() -> asio::awaitable<void> {
      auto acquired = co_await transport.Acquire(c.target);
      EXPECT_EQ(failure(acquired), c.error);
    });
  }
}

TEST_F(TransportTest, ReusesIdleConnections) {
  TestBackend backend(io_);
  Transport transport(io_.get_executor());
  Target target{"http", "127.0.0.1", backend.Port()};
  run(io_, [&]() -> asio::awaitable<void> {
    auto first = co_await mustAcquire(transport, target);
    Connection* pooled = first.get();
    co_await exchange(*first);
    transport.Release(std::move(first), true);
    EXPECT_EQ(transport.IdleCount(), 1u);

    auto second = co_await mustAcquire(transport, target);
    EXPECT_EQ(second.get(), pooled);
    EXPECT_TRUE(second->Reused());
    EXPECT_EQ(co_await exchange(*second), "connection 1");
    // Not reusable (e.g. the answer said "Connection: close"): closed, not pooled.
    transport.Release(std::move(second), false);
    EXPECT_EQ(transport.IdleCount(), 0u);

    auto third = co_await mustAcquire(transport, target);
    EXPECT_FALSE(third->Reused());
    EXPECT_EQ(co_await exchange(*third), "connection 2");
    // Bytes nobody read would corrupt the next exchange: not pooled either.
    beast::ostream(third->ReadAhead()) << "HTTP/1.1 200 OK\r\n";
    transport.Release(std::move(third), true);
    EXPECT_EQ(transport.IdleCount(), 0u);
  });
  EXPECT_EQ(backend.Accepted(), 2);
}

TEST_F(TransportTest, LimitsIdleConnectionsPerBackendAndInAll) {
  TestBackend a(io_);
  TestBackend b(io_);
  Transport::Options options;
  options.maxIdlePerBackend = 2;
  options.maxIdle = 3;
  Transport transport(io_.get_executor(), options);
  Target targetA{"http", "127.0.0.1", a.Port()}, targetB{"http", "127.0.0.1", b.Port()};
  run(io_, [&]() -> asio::awaitable<void> {
    std::vector<std::unique_ptr<Connection>> held;
    for (int i = 0; i < 3; ++i) held.push_back(co_await mustAcquire(transport, targetA));
    Connection* newestA = held[1].get();
    for (auto& connection : held) transport.Release(std::move(connection), true);
    EXPECT_EQ(transport.IdleCount(), 2u);  // the third was closed

    held.clear();
    for (int i = 0; i < 2; ++i) held.push_back(co_await mustAcquire(transport, targetB));
    for (auto& connection : held) transport.Release(std::move(connection), true);
    EXPECT_EQ(transport.IdleCount(), 3u);  // the oldest of a's made room

    auto again = co_await mustAcquire(transport, targetA);
    EXPECT_EQ(again.get(), newestA);
    auto fresh = co_await mustAcquire(transport, targetA);
    EXPECT_FALSE(fresh->Reused());
  });
  EXPECT_TRUE(testing::RunLoopUntil(io_, [&] { return a.Accepted() == 4; })) << a.Accepted();
}

TEST_F(TransportTest, HoldsTheOverallIdleLimitAcrossTheTransportsOfAllLoops) {
  // Two Transports, as two event loops have, sharing one count of idle connections.
  TestBackend a(io_);
  TestBackend b(io_);
  runtime::ManualClock clock;
  std::atomic<std::size_t> total{0};
  Transport::Options options;
  options.maxIdle = 2;
  options.idleTotal = &total;
  options.clock = &clock;
  std::optional<Transport> one(std::in_place, io_.get_executor(), options);
  std::optional<Transport> two(std::in_place, io_.get_executor(), options);
  Target targetA{"http", "127.0.0.1", a.Port()}, targetB{"http", "127.0.0.1", b.Port()};
  // Acquires `count` connections, then releases them all.
  auto cycle = [&](Transport& transport, const Target& target, int count) -> asio::awaitable<void> {
    std::vector<std::unique_ptr<Connection>> held;
    for (int i = 0; i < count; ++i) held.push_back(co_await mustAcquire(transport, target));
    for (auto& connection : held) transport.Release(std::move(connection), true);
    clock.Advance(1s);
  };
  run(io_, [&]() -> asio::awaitable<void> {
    co_await cycle(*one, targetA, 2);
    EXPECT_EQ(one->IdleCount(), 2u);
    // At the limit, with no idle connection of its own to close in its place, `two` keeps its
    // connection for the rest of this pass of the loop only.
    co_await cycle(*two, targetB, 1);
    co_await asio::post(io_, asio::use_awaitable);
    EXPECT_EQ(two->IdleCount(), 0u);
    EXPECT_EQ(total, 2u);

    // With idle connections of its own, a Transport parks a new one in place of its oldest.
    one->CloseIdle();
    EXPECT_EQ(total, 0u);
    co_await cycle(*two, targetB, 1);
    co_await cycle(*two, targetA, 2);
    EXPECT_EQ(two->IdleCount(), 2u);
    EXPECT_EQ(total, 2u);
    auto again = co_await mustAcquire(*two, targetB);
    EXPECT_FALSE(again->Reused());
    two->Release(std::move(again), false);
  });
  // A Transport that goes away takes its share of the count along.
  two.reset();
  EXPECT_EQ(total, 0u);
}

TEST_F(TransportTest, KeepsReleasedConnectionsForRequestsOfTheSameLoopPass) {
  TestBackend backend(io_);
  // No idle connections kept: a released connection goes to a waiting request or is closed.
  Transport::Options options;
  options.maxIdlePerBackend = 0;
  Transport transport(io_.get_executor(), options);
  Target target{"http", "127.0.0.1", backend.Port()};
  run(io_, [&]() -> asio::awaitable<void> {
    auto busy = co_await mustAcquire(transport, target);
    Connection* handed = busy.get();
    co_await exchange(*busy);
    std::unique_ptr<Connection> waiting;
    // The other request starts, finds no idle connection and waits a pass of the loop, in which
    // this one finishes.
    auto wait = [&]() -> asio::awaitable<void> {
      waiting = co_await mustAcquire(transport, target);
    };
    testing::Spawn(io_, wait());
    transport.Release(std::move(busy), true);
    for (int i = 0; i < 100 && !waiting; ++i) co_await asio::post(io_, asio::use_awaitable);
    EXPECT_EQ(waiting.get(), handed);
    EXPECT_TRUE(waiting && waiting->Reused());
    EXPECT_EQ(co_await exchange(*waiting), "connection 1");

    // Released with no room in the pool and nobody waiting: it serves a request that comes
    // during the same pass, and is closed at its end.
    transport.Release(std::move(waiting), true);
    auto again = co_await mustAcquire(transport, target);
    EXPECT_EQ(again.get(), handed);
    transport.Release(std::move(again), true);
    co_await asio::post(io_, asio::use_awaitable);

    // Nothing released during its pass: a new connection.
    auto fresh = co_await mustAcquire(transport, target);
    EXPECT_FALSE(fresh->Reused());
  });
  EXPECT_TRUE(testing::RunLoopUntil(io_, [&] { return backend.Accepted() == 2; }))
      << backend.Accepted();
}

TEST_F(TransportTest, KeepsTheConnectionsOfConcurrentExchangesUpToTheOverallLimit) {
  // Ten exchanges at once to one backend, then ten more. By default every connection of the first
  // round stays idle and serves the second, so a busy backend sees no new connections (each closed
  // one would leave a socket in TIME_WAIT on this side); the overall limit still caps how many
  // stay.
  constexpr int kConcurrent = 10;
  struct Case {
    std::size_t maxIdle, kept;
  } cases[] = {{Transport::Options{}.maxIdle, kConcurrent}, {4, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxIdle);
    TestBackend backend(io_);
    Transport::Options options;
    options.maxIdle = c.maxIdle;
    Transport transport(io_.get_executor(), options);
    Target target{"http", "127.0.0.1", backend.Port()};
    // Runs kConcurrent exchanges as separate tasks, each releasing its connection when done;
    // gives how many of them came on a reused connection.
    auto round = [&]() -> asio::awaitable<std::size_t> {
      std::size_t done = 0, reused = 0;
      // Without captures: the task outlives the lambda object, so all it uses comes as arguments.
      auto task = [](Transport& pool, const Target& to, std::size_t& finished,
                     std::size_t& reusedSoFar) -> asio::awaitable<void> {
        auto connection = co_await mustAcquire(pool, to);
        reusedSoFar += connection->Reused() ? 1 : 0;
        co_await exchange(*connection);
        pool.Release(std::move(connection), true);
        ++finished;
      };
      for (int i = 0; i < kConcurrent; ++i) {
        testing::Spawn(io_, task(transport, target, done, reused));
      }
      while (done < static_cast<std::size_t>(kConcurrent))
        co_await asio::post(io_, asio::use_awaitable);
      co_await asio::post(io_, asio::use_awaitable);  // the pass that closes what was not kept
      co_return reused;
    };
    run(io_, [&]() -> asio::awaitable<void> {
      EXPECT_EQ(co_await round(), 0u);
      EXPECT_EQ(backend.Accepted(), kConcurrent);
      EXPECT_EQ(transport.IdleCount(), c.kept);
      EXPECT_EQ(co_await round(), c.kept);
      EXPECT_EQ(transport.IdleCount(), c.kept);
    });
    EXPECT_EQ(backend.Accepted(), static_cast<int>(2 * kConcurrent - c.kept));
  }
}

TEST_F(TransportTest, ClosesConnectionsIdleFor90Seconds) {
  runtime::ManualClock clock;
  Transport::Options options;
  options.clock = &clock;
  options.sweepPeriod = 1ms;
  TestBackend backend(io_);
  Transport transport(io_.get_executor(), options);
  Target target{"http", "127.0.0.1", backend.Port()};

  // Checked when a connection is asked for.
  run(io_, [&]() -> asio::awaitable<void> {
    auto connection = co_await mustAcquire(transport, target);
    transport.Release(std::move(connection), true);
    clock.Advance(89s);
    connection = co_await mustAcquire(transport, target);
    EXPECT_TRUE(connection->Reused());
    transport.Release(std::move(connection), true);  // idle time starts again
    clock.Advance(90s);
    connection = co_await mustAcquire(transport, target);
    EXPECT_FALSE(connection->Reused());
    transport.Release(std::move(connection), true);
  });
  EXPECT_TRUE(testing::RunLoopUntil(io_, [&] { return backend.Accepted() == 2; }))
      << backend.Accepted();

  // And by the sweep when nobody asks: of two connections idle for 90 and 89 seconds, the first
  // goes and the second stays.
  run(io_, [&]() -> asio::awaitable<void> {
    auto older = co_await mustAcquire(transport, target);
    auto newer = co_await mustAcquire(transport, target);
    transport.Release(std::move(older), true);
    clock.Advance(1s);
    transport.Release(std::move(newer), true);
  });
  clock.Advance(89s);
  EXPECT_TRUE(testing::RunLoopUntil(io_, [&] { return transport.IdleCount() < 2; }));
  EXPECT_EQ(transport.IdleCount(), 1u);
  clock.Advance(1s);
  EXPECT_TRUE(testing::RunLoopUntil(io_, [&] { return transport.IdleCount() == 0; }));
}

TEST_F(TransportTest, DoesNotHandOutConnectionsThePeerClosed) {
  TestBackend backend(io_);
  Transport transport(io_.get_executor());
  Target target{"http", "127.0.0.1", backend.Port()};
  Connection* pooled = nullptr;
  run(io_, [&]() -> asio::awaitable<void> {
    auto connection = co_await mustAcquire(transport, target);
    co_await exchange(*connection);
    pooled = connection.get();
    transport.Release(std::move(connection), true);
  });
  ASSERT_EQ(transport.IdleCount(), 1u);
  backend.CloseConnections();
  // The pooled connection (still the Transport's) has seen the end of the stream.
  EXPECT_TRUE(testing::RunLoopUntil(io_, [&] {
    char byte;
    return ::recv(pooled->GetStream().Tcp().socket().native_handle(), &byte, 1,
                  MSG_PEEK | MSG_DONTWAIT) == 0;
  }));
  run(io_, [&]() -> asio::awaitable<void> {
    auto connection = co_await mustAcquire(transport, target);
    EXPECT_FALSE(connection->Reused());
    EXPECT_EQ(co_await exchange(*connection), "connection 2");
    transport.CloseIdle();
  });
}

TEST_F(TransportTest, ReachesHttpsTargetsThroughConnectProxy) {
  trust(ca_);
  testing::KeyPair remotePair = ca_.Issue({"backend.test"});
  testing::KeyPair localPair = ca_.Issue({"localhost", "127.0.0.1"});
  TestBackend remote(io_, &remotePair);
  TestBackend local(io_, &localPair);
  TestConnectProxy proxy(io_, remote.Port());
  testing::ScopedProxyEnv env({{"HTTPS_PROXY", proxy.Url()}});
  Transport transport(io_.get_executor());

  run(io_, [&]() -> asio::awaitable<void> {
    Target target3{"https", "backend.test", remote.Port()};
    auto connection = co_await mustAcquire(transport, target3);
    EXPECT_FALSE(connection->ViaHttpProxy());
    EXPECT_EQ(co_await exchange(*connection), "connection 1");
    // Loopback targets never go through the proxy.
    for (std::string host : {"localhost", "127.0.0.1"}) {
      Target target4{"https", host, local.Port()};
      auto direct = co_await mustAcquire(transport, target4);
      EXPECT_EQ(co_await exchange(*direct), "connection " + std::to_string(local.Accepted()));
    }
  });
  EXPECT_EQ(proxy.Requests(), std::vector<std::string>{"CONNECT backend.test:" + remote.Port()});
  EXPECT_EQ(proxy.Authorizations(), std::vector<std::string>{"Basic dXNlcjpzZWNyZXQ="});
  EXPECT_EQ(local.Accepted(), 2);
}

TEST_F(TransportTest, ReportsProxyFailuresAndHonoursNoProxy) {
  TestConnectProxy refusing(io_, "1", /*refuse=*/true);
  Transport::Options options;
  options.connectTimeout = 200ms;
  {
    testing::ScopedProxyEnv env({{"HTTPS_PROXY", refusing.Url()}});
    Transport transport(io_.get_executor(), options);
    run(io_, [&]() -> asio::awaitable<void> {
      Target target5{"https", "backend.test", "8443"};
      auto acquired = co_await transport.Acquire(target5);
      EXPECT_EQ(failure(acquired), "proxy refused CONNECT to backend.test:8443: 403 Forbidden");
    });
  }
  {
    // Exempt addresses go directly, loopback ones whatever NO_PROXY says; the decision is asked
    // for rather than shown by dialling an address that is not this machine's.
    testing::ScopedProxyEnv env(
        {{"HTTPS_PROXY", refusing.Url()}, {"NO_PROXY", "example.com, 192.0.2.0/24"}});
    Transport transport(io_.get_executor(), options);
    struct Case {
      std::string host;
      bool direct;
    } cases[] = {
        {"192.0.2.1", true},     {"api.example.com", true}, {"127.0.0.2", true},
        {"198.51.100.1", false}, {"backend.test", false},
    };
    for (const Case& c : cases)
      EXPECT_EQ(transport.BypassesProxy(c.host, "8443"), c.direct) << c.host;
  }
  {
    testing::ScopedProxyEnv env({{"HTTPS_PROXY", "socks5://127.0.0.1:1080"}});
    Transport transport(io_.get_executor(), options);
    run(io_, [&]() -> asio::awaitable<void> {
      Target target{"https", "backend.test", "8443"};
      auto acquired = co_await transport.Acquire(target);
      EXPECT_EQ(failure(acquired), "proxyconnect: unsupported proxy scheme \"socks5\"");
    });
  }
  EXPECT_EQ(refusing.Requests().size(), 1u);
}

// No error about a proxy setting repeats the setting's password, whether it
// parses, names an unsupported scheme or a port nothing listens on.
TEST_F(TransportTest, ProxyErrorsNeverHoldTheProxyPassword) {
  Transport::Options options;
  options.connectTimeout = 200ms;
  for (std::string proxy :
       {"http://user:secret@127.0.0.1:99999", "ftp://user:secret@127.0.0.1:2121",
        "user:secret@127.0.0.1:1", "http://user:secret@127.0.0.1:1", "http://user:secret@[bad"}) {
    testing::ScopedProxyEnv env({{"HTTPS_PROXY", proxy}, {"HTTP_PROXY", proxy}});
    Transport transport(io_.get_executor(), options);
    run(io_, [&]() -> asio::awaitable<void> {
      for (const char* scheme : {"https", "http"}) {
        Target target{scheme, "backend.test", "8443"};
        auto acquired = co_await transport.Acquire(target);
        EXPECT_FALSE(acquired.ok()) << proxy;
        std::string text = failure(acquired);
        EXPECT_EQ(text.find("secret"), std::string::npos) << proxy << ": " << text;
      }
    });
  }
}

TEST_F(TransportTest, SendsHttpTargetsToHttpProxy) {
  TestBackend proxy(io_);  // answers whatever comes, so it stands in for a forwarding proxy
  testing::ScopedProxyEnv env({{"HTTP_PROXY", "127.0.0.1:" + proxy.Port()}});  // no scheme: http
  Transport transport(io_.get_executor());
  run(io_, [&]() -> asio::awaitable<void> {
    Target target7{"http", "backend.test", ""};
    auto connection = co_await mustAcquire(transport, target7);
    EXPECT_TRUE(connection->ViaHttpProxy());
    EXPECT_EQ(connection->ProxyAuthorization(), "");
    co_await exchange(*connection, "http://backend.test/x");
    transport.Release(std::move(connection), true);
    // Pooled under target and proxy: the next request to the target reuses it.
    Target target8{"http", "backend.test", "80"};
    connection = co_await mustAcquire(transport, target8);
    EXPECT_TRUE(connection->Reused());
  });
  EXPECT_EQ(proxy.Targets(), std::vector<std::string>{"http://backend.test/x"});
}

TEST(NoProxyTest, MatchesAddressesNetworksAndDomains) {
  struct Case {
    std::string rules, host, port;
    bool exempt;
  } cases[] = {
      {"", "example.com", "443", false},
      {"*", "example.com", "443", true},
      {"example.com", "example.com", "443", true},
      {"example.com", "api.EXAMPLE.com", "443", true},
      {"example.com", "badexample.com", "443", false},
      {".example.com", "example.com", "443", false},
      {".example.com", "api.example.com", "443", true},
      {"*.example.com", "api.example.com", "443", true},
      {"other.org, example.com:8443", "example.com", "443", false},
      {"other.org, example.com:8443", "example.com", "8443", true},
      {"10.0.0.0/8", "10.1.2.3", "80", true},
      {"10.0.0.0/8", "11.1.2.3", "80", false},
      {"10.0.0.0/8", "ten.example", "80", false},
      {"192.0.2.7", "192.0.2.7", "80", true},
      {"192.0.2.7", "192.0.2.8", "80", false},
      {"fd00::/8", "fd12::1", "443", true},
      {"[::2]", "::2", "443", true},
      {"192.0.2.7:8080", "192.0.2.7", "80", false},
      {"example.com, 192.0.2.0/24", "192.0.2.1", "8443", true},
      {"example.com, 192.0.2.0/24", "192.0.3.1", "8443", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NoProxyMatches(c.rules, c.host, c.port), c.exempt)
        << "rules \"" << c.rules << "\" host " << c.host << ":" << c.port;
  }
}

// Feeds `input` in pieces of `piece` bytes; gives the output or the first error's text.
std::string decode(const std::string& input, std::size_t piece) {
  GzipDecoder decoder;
  std::string output;
  for (std::size_t at = 0; at < input.size(); at += piece) {
    if (auto error = decoder.Feed(std::string_view(input).substr(at, piece), output)) {
      return "error: " + error.Message();
    }
  }
  if (auto error = decoder.Finish()) return "error: " + error.Message();
  return output;
}

TEST(GzipDecoderTest, DecodesWhateverTheSplit) {
  std::string large;
  for (int i = 0; i < 20000; ++i) large += "line " + std::to_string(i % 97) + "\n";
  struct Case {
    std::string name, input, expected;
  } cases[] = {
      {"one member", Gzip("hello, world"), "hello, world"},
      {"two members", Gzip("hello, ") + Gzip("world"), "hello, world"},
      {"empty member", Gzip(""), ""},
      {"no input", "", ""},
      {"output far larger than input", Gzip(large), large},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, c.input.size() + 1}) {
      EXPECT_EQ(decode(c.input, piece), c.expected) << c.name << ", pieces of " << piece;
    }
  }
}

TEST(GzipDecoderTest, RejectsCorruptInput) {
  std::string good = Gzip("hello, hello, hello, world");
  std::string badHeader = good;
  badHeader[0] = 'x';
  std::string badChecksum = good;
  badChecksum[good.size() - 6] ^= 0x5a;
  struct Case {
    std::string name, input, error;
  } cases[] = {
      {"not gzip", "plain text, not gzip", "error: gzip: incorrect header check"},
      {"bad magic", badHeader, "error: gzip: incorrect header check"},
      {"bad checksum", badChecksum, "error: gzip: incorrect data check"},
      {"truncated", good.substr(0, good.size() - 3), "error: gzip: unexpected end of stream"},
      {"garbage after a member", good + "junk", "error: gzip: incorrect header check"},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{1}, c.input.size() + 1}) {
      EXPECT_EQ(decode(c.input, piece), c.error) << c.name << ", pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace vantorel::backend

namespace vantorel::backend {
namespace {

using testing::Http2TestBackend;
using testing::StubHttp2Backend;
using namespace asio::experimental::awaitable_operators;

// An answer read through the exchange seam, or the error that ended it.
struct SeamAnswer {
  unsigned status = 0;
  std::string body;
  http::fields trailers;
  beast::error_code error;
};

// Sends `head` and `body` through `exchange` and reads the answer to its end.
asio::awaitable<SeamAnswer> roundTrip(Exchange& exchange, const RequestHead& head,
                                      std::string body = "") {
  SeamAnswer answer;
  answer.error = co_await exchange.WriteHead(head, body.empty());
  if (!answer.error && !body.empty()) {
    answer.error = co_await exchange.WriteBody(asio::buffer(body));
    if (!answer.error) answer.error = co_await exchange.FinishBody(nullptr);
  }
  while (!answer.error) {
    answer.error = co_await exchange.ReadHead();
    if (answer.error) break;
    answer.status = exchange.Head().result_int();
    if (answer.status >= 200) break;
  }
  while (!answer.error) {
    auto [ec, piece] = co_await exchange.ReadBody();
    answer.error = ec;
    if (ec || piece.size() == 0) break;
    answer.body.append(static_cast<const char*>(piece.data()), piece.size());
  }
  if (!answer.error) {
    for (const auto& field : exchange.Trailers()) {
      answer.trailers.insert(field.name_string(), field.value());
    }
  }
  co_return answer;
}

// One request through a connection of `transport`, in a task of its own: the answer's status and
// body, or the error that ended it.
struct Request {
  Request(Transport& t, Target to, std::string p, bool only1 = false)
      : transport(t), target(std::move(to)), path(std::move(p)), http1Only(only1) {}

  Transport& transport;
  Target target;
  std::string path;
  bool http1Only;
  std::string alpn;
  unsigned status = 0;
  std::string body;
  beast::error_code error;
  bool done = false;

  asio::awaitable<void> Run() {
    auto acquired = co_await transport.Acquire(target, http1Only);
    if (!acquired.ok()) throw std::runtime_error("acquire failed: " + acquired.error().Message());
    std::unique_ptr<Connection> connection = std::move(*acquired);
    alpn = connection->Alpn();
    std::string authority = "localhost:" + target.port;
    RequestHead head;
    head.method = "POST";
    head.target = path;
    head.scheme = target.scheme;
    head.authority = authority;
    head.body = RequestBody::kLength;
    head.length = 4;
    auto exchange = Exchange::Open(*connection);
    auto answer = co_await roundTrip(*exchange, head, "ping");
    error = answer.error;
    status = answer.status;
    body = answer.body;
    transport.Release(std::move(connection), !error && exchange->Reusable());
    done = true;
  }
};

// Runs the requests at the same time and waits for all of them.
void runAll(asio::io_context& io, std::vector<std::unique_ptr<Request>>& requests) {
  run(io, [&]() -> asio::awaitable<void> {
    for (auto& request : requests) testing::Spawn(io, request->Run());
    asio::steady_timer timer(io);
    auto allDone = [&] {
      return std::all_of(requests.begin(), requests.end(), [](auto& r) { return r->done; });
    };
    for (int i = 0; i < 2000 && !allDone(); ++i) {
      timer.expires_after(5ms);
      co_await timer.async_wait(kNothrow);
    }
  });
}

TEST_F(TransportTest, SharesOneHttp2ConnectionAmongConcurrentRequests) {
  trust(ca_);
  Http2TestBackend backend(ca_);
  Transport transport(io_.get_executor());
  Target target{"https", "localhost", std::to_string(backend.Port())};
  constexpr int kRequests = 12;
  std::vector<std::unique_ptr<Request>> requests;
  for (int i = 0; i < kRequests; ++i) {
    // Each answer waits until all requests are at the backend at once.
    requests.push_back(
        std::make_unique<Request>(transport, target, "/wait/" + std::to_string(kRequests)));
  }
  requests.push_back(std::make_unique<Request>(transport, target, "/echo"));
  runAll(io_, requests);
  for (const auto& request : requests) {
    SCOPED_TRACE(request->path);
    EXPECT_FALSE(request->error) << request->error.message();
    EXPECT_EQ(request->alpn, "h2");
    EXPECT_EQ(request->status, 200u);
    EXPECT_EQ(request->body, request->path == "/echo" ? "ping" : "ok");
  }
  EXPECT_EQ(backend.Connections(), 1u);
  for (const auto& seen : backend.Requests()) {
    EXPECT_EQ(seen.version, 20u);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.body, "ping");
    EXPECT_EQ(seen.Header("Host"), "localhost:" + target.port);
  }
  EXPECT_EQ(transport.Http2Count(), 1u);
  // With its streams done the connection is idle, counted as one.
  EXPECT_TRUE(testing::RunLoopUntil(io_, [&] { return transport.IdleCount() == 1; }));
}

TEST_F(TransportTest, BothExchangesGiveTheBackendTheSameRequest) {
  // Each head goes through the HTTP/1.1 exchange and through the HTTP/2 one: the backend sees the
  // same request from both, but for the framing field only HTTP/1.1 has.
  trust(ca_);
  Http2TestBackend backend(ca_);
  // One Transport per protocol: an idle HTTP/1.1 connection would serve either.
  Transport transport1(io_.get_executor()), transport2(io_.get_executor());
  Target target{"https", "localhost", std::to_string(backend.Port())};
  std::string authority = "localhost:" + target.port;
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string method, path;
    std::vector<RequestHead::Field> fields;
    RequestBody body;
    std::vector<std::string> pieces;
    std::string trailerNames;
    Fields trailers;
  } cases[] = {
      {"GET",
       "/a?b=1",
       {{"X-One", "1"}, {"x-Two", "2"}, {"X-One", "again"}, {"Te", "trailers"}},
       RequestBody::kNone,
       {},
       "",
       {}},
      {"HEAD", "/h", {{"Accept", "*/*"}}, RequestBody::kNone, {}, "", {}},
      {"POST",
       "/echo",
       {{"Content-Type", "text/plain"}},
       RequestBody::kLength,
       {"pi", "ng"},
       "",
       {}},
      {"POST", "/echo", {}, RequestBody::kChunked, {"pi", "ng"}, "x-sum", {{"x-sum", "42"}}},
      {"PUT", "/empty", {}, RequestBody::kLength, {}, "", {}},
  };
  // Names in lower case, sorted by name (fields of one name keep their order), framing left out.
  auto normalized = [](const testing::SeenRequest& seen) {
    Fields out;
    for (const auto& [name, value] : seen.headers) {
      std::string lower = ToLower(name);
      if (lower != "transfer-encoding") out.emplace_back(lower, value);
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    for (bool http1 : {true, false}) {
      Transport& transport = http1 ? transport1 : transport2;
      run(io_, [&]() -> asio::awaitable<void> {
        auto acquired = co_await transport.Acquire(target, http1);
        EXPECT_TRUE(acquired.ok());
        if (!acquired.ok()) co_return;
        std::unique_ptr<Connection> connection = std::move(*acquired);
        EXPECT_EQ(connection->Alpn(), http1 ? "http/1.1" : "h2");
        RequestHead head;
        head.method = c.method;
        head.target = c.path;
        head.scheme = "https";
        head.authority = authority;
        head.fields = c.fields;
        head.body = c.body;
        for (const auto& piece : c.pieces) head.length += piece.size();
        head.trailerNames = c.trailerNames;
        head.acceptGzip = c.method == "GET";
        http::fields trailers;
        for (const auto& [name, value] : c.trailers) trailers.insert(name, value);
        auto exchange = Exchange::Open(*connection);
        bool hasBody = !c.pieces.empty();
        EXPECT_FALSE(co_await exchange->WriteHead(head, !hasBody));
        for (const auto& piece : c.pieces) {
          EXPECT_FALSE(co_await exchange->WriteBody(asio::buffer(piece)));
        }
        if (hasBody) {
          EXPECT_FALSE(co_await exchange->FinishBody(&trailers));
        }
        EXPECT_FALSE(co_await exchange->ReadHead());
        for (;;) {
          auto [ec, piece] = co_await exchange->ReadBody();
          EXPECT_FALSE(ec) << ec.message();
          if (ec || piece.size() == 0) break;
        }
        EXPECT_TRUE(exchange->Reusable());
        transport.Release(std::move(connection), exchange->Reusable());
      });
    }
    auto seen = backend.Requests();
    ASSERT_GE(seen.size(), 2u);
    const auto& one = seen[seen.size() - 2];
    const auto& two = seen[seen.size() - 1];
    EXPECT_EQ(one.version, 11u);
    EXPECT_EQ(two.version, 20u);
    for (const auto* request : {&one, &two}) {
      EXPECT_EQ(request->method, c.method);
      EXPECT_EQ(request->target, c.path);
      EXPECT_EQ(request->Header("Host"), authority);
      std::string body;
      for (const auto& piece : c.pieces) body += piece;
      EXPECT_EQ(request->body, body);
      EXPECT_EQ(request->trailers, c.trailers);
    }
    EXPECT_EQ(normalized(one), normalized(two));
  }
}

TEST_F(TransportTest, SpeaksHttp11ForUpgradesAndToBackendsWithoutH2) {
  trust(ca_);
  struct Case {
    std::vector<std::string> protocols;
    bool http1Only;
  } cases[] = {{{"h2", "http/1.1"}, true}, {{"http/1.1"}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocols.size());
    Http2TestBackend backend(ca_, c.protocols);
    Transport transport(io_.get_executor());
    Target target{"https", "127.0.0.1", std::to_string(backend.Port())};
    std::vector<std::unique_ptr<Request>> requests;
    for (int i = 0; i < 2; ++i) {
      requests.push_back(std::make_unique<Request>(transport, target, "/", c.http1Only));
    }
    runAll(io_, requests);
    for (const auto& request : requests) {
      EXPECT_EQ(request->alpn, "http/1.1");
      EXPECT_EQ(request->body, "ok");
    }
    EXPECT_EQ(transport.Http2Count(), 0u);
    EXPECT_EQ(backend.Requests().at(0).version, 11u);
  }
}

TEST_F(TransportTest, ClosesIdleHttp2ConnectionsAfter90SecondsAndWithinTheIdleLimit) {
  trust(ca_);
  runtime::ManualClock clock;
  Transport::Options options;
  options.clock = &clock;
  options.sweepPeriod = 1ms;
  options.maxIdle = 1;
  Http2TestBackend backend(ca_);
  TestBackend plain(io_);
  Transport transport(io_.get_executor(), options);
  Target target{"https", "localhost", std::to_string(backend.Port())};
  auto once = [&](std::string path = "/") {
    std::vector<std::unique_ptr<Request>> requests;
    requests.push_back(std::make_unique<Request>(transport, target, std::move(path)));
    runAll(io_, requests);
    EXPECT_EQ(requests[0]->body, "ok");
  };

  once();
  ASSERT_TRUE(testing::RunLoopUntil(io_, [&] { return transport.IdleCount() == 1; }));
  clock.Advance(89s);
  once();
  EXPECT_EQ(backend.Connections(), 1u);
  clock.Advance(90s);
  EXPECT_TRUE(testing::RunLoopUntil(io_, [&] { return transport.Http2Count() == 0; }));
  EXPECT_EQ(transport.IdleCount(), 0u);
  once();
  EXPECT_EQ(backend.Connections(), 2u);

  // An idle HTTP/2 connection counts as one toward the limit: being the oldest, it makes room.
  ASSERT_TRUE(testing::RunLoopUntil(io_, [&] { return transport.IdleCount() == 1; }));
  clock.Advance(1s);
  Target plainTarget{"http", "127.0.0.1", plain.Port()};
  run(io_, [&]() -> asio::awaitable<void> {
    auto connection = co_await mustAcquire(transport, plainTarget);
    co_await exchange(*connection);
    transport.Release(std::move(connection), true);
  });
  EXPECT_EQ(transport.IdleCount(), 1u);
  EXPECT_EQ(transport.Http2Count(), 0u);
}

TEST_F(TransportTest, Http2StreamsFailAloneAndLostConnectionsAreDialledAfresh) {
  trust(ca_);
  Http2TestBackend backend(ca_);
  Transport transport(io_.get_executor());
  Target target{"https", "localhost", std::to_string(backend.Port())};
  std::vector<std::unique_ptr<Request>> requests;
  for (const char* path : {"/reset", "/reset-body", "/"}) {
    requests.push_back(std::make_unique<Request>(transport, target, path));
  }
  runAll(io_, requests);
  EXPECT_EQ(requests[0]->error.message(), "http2: backend reset the stream (INTERNAL_ERROR)");
  EXPECT_EQ(requests[1]->error.message(), "http2: backend reset the stream (INTERNAL_ERROR)");
  EXPECT_EQ(requests[2]->body, "ok");
  EXPECT_EQ(backend.Connections(), 1u);

  // A stream given up by its client is reset for the backend; the connection carries on.
  RequestHead get;
  get.method = "GET";
  get.scheme = "https";
  get.authority = "localhost";
  run(io_, [&]() -> asio::awaitable<void> {
    auto connection = co_await mustAcquire(transport, target);
    auto exchange = Exchange::Open(*connection);
    get.target = "/endless";
    EXPECT_FALSE(co_await exchange->WriteHead(get, true));
    EXPECT_FALSE(co_await exchange->ReadHead());
    exchange->Cancel();
    auto [ec, piece] = co_await exchange->ReadBody();
    EXPECT_EQ(ec, asio::error::operation_aborted);
    transport.Release(std::move(connection), false);
  });
  EXPECT_TRUE(testing::RunLoopUntil(io_, [&] { return backend.Cancelled() == 1; }));

  // A read given up by its caller (a timer won the race) ends at once.
  run(io_, [&]() -> asio::awaitable<void> {
    auto connection = co_await mustAcquire(transport, target);
    auto exchange = Exchange::Open(*connection);
    get.target = "/wait/1000";
    EXPECT_FALSE(co_await exchange->WriteHead(get, true));
    asio::steady_timer timer(io_, 50ms);
    auto first = co_await (exchange->ReadHead() || timer.async_wait(kNothrow));
    EXPECT_EQ(first.index(), 1u);
    transport.Release(std::move(connection), false);
  });

  // The backend restarts: its GOAWAY ends the connection, and the next request dials afresh.
  backend.Restart();
  EXPECT_TRUE(testing::RunLoopUntil(io_, [&] { return transport.Http2Count() == 0; }));
  requests.clear();
  requests.push_back(std::make_unique<Request>(transport, target, "/"));
  runAll(io_, requests);
  EXPECT_EQ(requests[0]->body, "ok");
  EXPECT_EQ(backend.Connections(), 2u);
}

TEST_F(TransportTest, AFaultInAnHttp2PumpOrCallbackEndsItsConnectionAndFailsItsStreams) {
  trust(ca_);
  Http2TestBackend backend(ca_);
  Transport transport(io_.get_executor());
  Target target{"https", "localhost", std::to_string(backend.Port())};
  auto request = [&](std::string path, int count) {
    std::vector<std::unique_ptr<Request>> requests;
    for (int i = 0; i < count; ++i)
      requests.push_back(std::make_unique<Request>(transport, target, path));
    runAll(io_, requests);
    return requests;
  };
  for (std::string where : {"reader", "header callback"}) {
    SCOPED_TRACE(where);
    EXPECT_EQ(request("/", 1)[0]->body, "ok");  // a connection to share
    std::size_t connections = backend.Connections();
    testing::LogCapture logs;
    int faults = 0;
    Http2Session::faultHook = [&](const char* at) {
      if (at == where && faults++ < 2) throw std::runtime_error("injected");
    };
    // Both streams wait on the connection until the backend answers them together.
    auto failed = request("/wait/2", 2);
    Http2Session::faultHook = nullptr;
    // Both streams end with the connection (no second fault comes from it), and one line says why.
    for (const auto& r : failed) {
      EXPECT_TRUE(r->done);
      EXPECT_EQ(r->error.message(), "http2: internal error in the backend connection");
    }
    EXPECT_EQ(faults, 1);
    EXPECT_EQ(logs.Messages(),
              std::vector<std::string>{"http2: internal error in the backend connection's " +
                                       where + ": injected"});
    EXPECT_TRUE(testing::RunLoopUntil(io_, [&] { return transport.Http2Count() == 0; }));
    // The next request dials a new connection.
    EXPECT_EQ(request("/", 1)[0]->body, "ok");
    EXPECT_EQ(backend.Connections(), connections + 1);
  }
}

TEST_F(TransportTest, AnswerFieldsTooLargeToStoreFailTheExchange) {
  // The field container holds names and values of up to 65533 bytes; a longer one, in the head or
  // in the trailers, fails the read with an error instead of throwing out of the event loop.
  trust(ca_);
  struct Case {
    std::string where;  // "name", "value" or "trailer"
    std::size_t size;
    bool fits;
  } cases[] = {
      {"value", 65533, true},    {"value", 65534, false}, {"value", 65536, false},
      {"name", 65533, true},     {"name", 65534, false},  {"trailer", 65533, true},
      {"trailer", 65534, false},
  };
  for (const Case& c : cases) {
    std::string large(c.size, 'v');
    StubHttp2Backend::Fields fields, trailers;
    std::string answer = "HTTP/1.1 200 OK\r\n";
    if (c.where == "trailer") {
      trailers = {{"x-large", large}};
      answer += "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nx-large: " + large + "\r\n\r\n";
    } else {
      fields = {c.where == "name" ? std::pair{large, std::string("v")}
                                  : std::pair{"x-large", large}};
      answer += fields[0].first + ": " + fields[0].second + "\r\nContent-Length: 3\r\n\r\nabc";
    }
    test::ScriptedBackend http1(io_, {answer}, /*repeatLast=*/true);
    StubHttp2Backend http2(io_, ca_, fields, trailers);
    for (bool overHttp2 : {false, true}) {
      SCOPED_TRACE(c.where + " of " + std::to_string(c.size) + (overHttp2 ? " over h2" : ""));
      Target target = overHttp2 ? Target{"https", "localhost", std::to_string(http2.Port())}
                                : Target{"http", "127.0.0.1", http1.Port()};
      Transport transport(io_.get_executor());
      run(io_, [&]() -> asio::awaitable<void> {
        auto connection = co_await mustAcquire(transport, target);
        EXPECT_EQ(connection->Alpn(), overHttp2 ? "h2" : "");
        RequestHead head;
        head.method = "GET";
        head.target = "/";
        head.scheme = target.scheme;
        head.authority = "localhost";
        auto exchange = Exchange::Open(*connection);
        SeamAnswer got = co_await roundTrip(*exchange, head);
        if (c.fits) {
          EXPECT_FALSE(got.error) << got.error.message();
          EXPECT_EQ(got.body, "abc");
          std::size_t stored = 0;
          const http::fields& headFields = exchange->Head();
          for (const http::fields* section : {&headFields, &exchange->Trailers()}) {
            for (const auto& field : *section) {
              if (field.name_string() == large || field.name_string() == "x-large") {
                stored = c.where == "name" ? field.name_string().size() : field.value().size();
              }
            }
          }
          EXPECT_EQ(stored, c.size);
        } else if (overHttp2) {
          EXPECT_EQ(got.error.message(), "http2: answer header field too large");
        } else {
          EXPECT_EQ(got.error, http::error::header_limit);
        }
        transport.Release(std::move(connection), false);
      });
    }
  }
}

TEST_F(TransportTest, AStatusBelow100FailsTheExchange) {
  // Three digits below 100 make neither an interim answer to relay nor a final one.
  trust(ca_);
  test::ScriptedBackend http1(io_, {"HTTP/1.1 003 Odd\r\nContent-Length: 3\r\n\r\nabc"},
                              /*repeatLast=*/true);
  StubHttp2Backend http2(io_, ca_, {{":status", "003"}});
  for (bool overHttp2 : {false, true}) {
    SCOPED_TRACE(overHttp2 ? "over h2" : "over HTTP/1.1");
    Target target = overHttp2 ? Target{"https", "localhost", std::to_string(http2.Port())}
                              : Target{"http", "127.0.0.1", http1.Port()};
    Transport transport(io_.get_executor());
    run(io_, [&]() -> asio::awaitable<void> {
      auto connection = co_await mustAcquire(transport, target);
      RequestHead head;
      head.method = "GET";
      head.target = "/";
      head.scheme = target.scheme;
      head.authority = "localhost";
      auto exchange = Exchange::Open(*connection);
      SeamAnswer got = co_await roundTrip(*exchange, head);
      EXPECT_EQ(got.error, http::error::bad_status) << got.error.message();
      EXPECT_EQ(got.status, 0u);
      transport.Release(std::move(connection), false);
    });
  }
}

// A plain HTTP/1.1 backend on 127.0.0.1 that reads one request head per connection and sends
// nothing until the test has it send the same bytes to all those connections.
class StallingBackend {
 public:
  explicit StallingBackend(asio::io_context& io)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    testing::Spawn(io, accept());
  }
  std::string Port() const { return std::to_string(acceptor_.local_endpoint().port()); }
  // Connections whose request head has been read.
  std::size_t Requests() const { return requested_.size(); }
  asio::awaitable<void> SendAll(std::string bytes) {
    for (auto& socket : requested_) {
      auto [ec, written] = co_await asio::async_write(*socket, asio::buffer(bytes), kNothrow);
      EXPECT_FALSE(ec) << ec.message();
    }
  }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kNothrow);
      if (ec) co_return;
      testing::Spawn(acceptor_.get_executor(),
                     readHead(std::make_shared<tcp::socket>(std::move(socket))));
    }
  }
  asio::awaitable<void> readHead(std::shared_ptr<tcp::socket> socket) {
    std::string head;
    auto [ec, n] =
        co_await asio::async_read_until(*socket, asio::dynamic_buffer(head), "\r\n\r\n", kNothrow);
    if (!ec) requested_.push_back(std::move(socket));
  }

  tcp::acceptor acceptor_;
  std::vector<std::shared_ptr<tcp::socket>> requested_;
};

TEST_F(TransportTest, ExchangesWaitingForTheirBackendHoldNoPieceBuffer) {
  // A busy proxy has many exchanges waiting on slow backends: over plain TCP, an exchange takes a
  // buffer for a piece of the answer only once the piece's bytes are there, whether it waits for
  // the head or for the body (read past the parser for a declared length, through it otherwise).
  struct Case {
    std::string framing, head, body;
  } cases[] = {
      {"declared length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "hello"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       "5\r\nhello\r\n0\r\n\r\n"},
  };
  constexpr std::size_t kExchanges = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.framing);
    StallingBackend backend(io_);
    Transport transport(io_.get_executor());
    Target target{"http", "127.0.0.1", backend.Port()};
    struct Progress {
      std::size_t headsRead = 0;
      std::size_t heldWithPiece = 0;  // the most buffers held while an exchange had a piece
      std::vector<std::string> bodies;
    } progress;
    // Without captures: the task outlives the lambda object, so all it uses comes as arguments.
    auto task = [](Transport& pool, const Target& to, Progress& out) -> asio::awaitable<void> {
      auto connection = co_await mustAcquire(pool, to);
      auto exchange = Exchange::Open(*connection);
      RequestHead head;
      head.method = "GET";
      head.target = "/";
      head.scheme = "http";
      head.authority = "127.0.0.1";
      beast::error_code ec = co_await exchange->WriteHead(head, true);
      if (!ec) ec = co_await exchange->ReadHead();
      ++out.headsRead;
      std::string body;
      while (!ec) {
        auto [error, piece] = co_await exchange->ReadBody();
        ec = error;
        if (ec || piece.size() == 0) break;
        out.heldWithPiece = std::max(out.heldWithPiece, HeldPieceBuffers());
        body.append(static_cast<const char*>(piece.data()), piece.size());
      }
      pool.Release(std::move(connection), !ec && exchange->Reusable());
      out.bodies.push_back(ec ? "error: " + ec.message() : body);
    };
    run(io_, [&]() -> asio::awaitable<void> {
      for (std::size_t i = 0; i < kExchanges; ++i) {
        testing::Spawn(io_, task(transport, target, progress));
      }
      // Every request is at the backend, which has answered none of them.
      EXPECT_TRUE(co_await testing::AwaitUntil([&] { return backend.Requests() == kExchanges; }));
      EXPECT_EQ(HeldPieceBuffers(), 0u);
      // Every exchange has its head and waits for the body.
      co_await backend.SendAll(c.head);
      EXPECT_TRUE(co_await testing::AwaitUntil([&] { return progress.headsRead == kExchanges; }));
      EXPECT_EQ(HeldPieceBuffers(), 0u);
      co_await backend.SendAll(c.body);
      EXPECT_TRUE(
          co_await testing::AwaitUntil([&] { return progress.bodies.size() == kExchanges; }));
    });
    EXPECT_EQ(progress.bodies, std::vector<std::string>(kExchanges, "hello"));
    // A piece in hand held a buffer, and none is left once the exchanges are over.
    EXPECT_GE(progress.heldWithPiece, 1u);
    EXPECT_EQ(HeldPieceBuffers(), 0u);
  }
}

}  // namespace
}  // namespace vantorel::backend
