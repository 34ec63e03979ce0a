/*
 * Runs a small HTTP/1 server on a loopback port, with or without TLS, whose answers come from a
 * handler the test supplies. The constructor fills State, binds the acceptor and starts a task
 * that runs the io_context; accept then spawns a serve coroutine for each connection, and exchange
 * handles its requests in turn. Requests are recorded on the loop and read from outside it, so a
 * mutex guards the list. The destructor must stop the loop and join the task before it destroys
 * the io_context, because that destroys the suspended coroutines.
 */
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "packages/client/coro/spawn.hpp"
#include "packages/client/http/ascii.hpp"
#include "packages/client/runtime/task.hpp"
#include "packages/client/testing/test_ca.hpp"

namespace vantorel::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

// Names are compared without case, so a handler that writes "content-length" counts as having set
// it.
bool hasHeader(const TestResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (vantorel::http::EqualsIgnoreCase(key, name)) return true;
  }
  return false;
}

// Picks "http/1.1" when the client offers it, so that clients offering HTTP/2
// settle on HTTP/1.1 explicitly.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  // The leading 8 is the length of "http/1.1" in ALPN's wire format. The array is static because
  // `out` points into it after the callback has returned.
  static const unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  // Without a match this call may still point `selected` at a protocol the client listed, so `out`
  // is set only after success.
  if (SSL_select_next_proto(&selected, outlen, kHttp11, sizeof kHttp11, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    // The handshake goes on without an ALPN answer, for example when a client offers only "h2".
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

// When a header repeats, the first one received is returned.
std::optional<std::string> TestRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (vantorel::http::EqualsIgnoreCase(key, name)) return value;
  }
  return std::nullopt;
}

// Coroutines on the loop hold a pointer to this object, so it lives on the heap and must outlive
// them. `handler`, `tls` and `port` are set before the task starts and not written again, which is
// why they are read without the mutex.
struct HttpsTestServer::State {
  Handler handler;
  bool tls;
  asio::ssl::context sslContext{asio::ssl::context::tls_server};
  mutable std::mutex mutex;
  std::vector<TestRequest> requests;
  std::uint16_t port = 0;
  // Destroyed before the members above: it owns the connections' coroutine
  // frames, which refer to them.
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
  runtime::Task task;

  asio::awaitable<void> accept(tcp::acceptor acceptor) {
    for (;;) {
      tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
      // Each connection gets its own coroutine, so one that stalls does not hold up the accept
      // loop.
      coro::SpawnLogged(acceptor.get_executor(), serve(std::move(socket)),
                        "test server: connection");
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    try {
      if (tls) {
        beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), sslContext);
        // A client that connects and never completes the handshake is dropped after 10 seconds.
        // The limit is lifted afterwards, so long answer delays and idle keep-alive connections
        // are not cut off.
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        beast::get_lowest_layer(stream).expires_never();
        co_await exchange(stream);
        // async_shutdown also waits for the peer's close_notify, which some clients do not send;
        // the limit ends that wait, and the resulting exception is swallowed below.
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
        co_await stream.async_shutdown(asio::use_awaitable);
      } else {
        beast::tcp_stream stream(std::move(socket));
        co_await exchange(stream);
        stream.socket().shutdown(tcp::socket::shutdown_send);
      }
    } catch (const std::exception&) {
      // The peer went away or spoke nonsense; the connection just ends.
    }
  }

  // Serves requests on one connection until either side closes it.
  template <typename Stream>
  asio::awaitable<void> exchange(Stream& stream) {
    // A read may take in the start of the next request, so the buffer has to last as long as the
    // connection.
    beast::flat_buffer buffer;
    for (;;) {
      // A parser handles a single message, so each round needs a new one.
      http::request_parser<http::string_body> parser;
      // Beast's default limit for request bodies is 1 MiB; this raises it to 64 MiB.
      parser.body_limit(64 * 1024 * 1024);
      try {
        co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
      } catch (const boost::system::system_error& e) {
        // The client closed between two requests, which is a normal end. Other errors, such as a
        // close in mid-request, go up to serve.
        if (e.code() == http::error::end_of_stream) co_return;
        throw;
      }
      http::request<http::string_body> request = parser.release();

      TestRequest recorded;
      recorded.method = std::string(request.method_string());
      recorded.target = std::string(request.target());
      recorded.version = request.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
      for (const auto& field : request) {
        recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      recorded.body = request.body();
      {
        // Recording comes before the handler and its delay, so a test can see a request whose
        // answer is still held back. The lock is released before the handler runs.
        std::lock_guard lock(mutex);
        requests.push_back(recorded);
      }

      TestResponse answer;
      try {
        answer = handler(recorded);
      } catch (const std::exception& e) {
        // An exception from the handler reaches the client as a 500 with its text, and the
        // connection stays usable.
        answer = TestResponse{500, "", {}, std::string("test handler threw: ") + e.what(), {}};
      }
      if (answer.delay.count() > 0) {
        // Waiting on a timer suspends only this connection while the loop serves the others.
        asio::steady_timer timer(co_await asio::this_coro::executor, answer.delay);
        co_await timer.async_wait(asio::use_awaitable);
      }

      http::response<http::string_body> response;
      response.version(request.version());
      response.result(static_cast<unsigned>(answer.status));
      if (!answer.reason.empty()) response.reason(answer.reason);
      // insert keeps repeated names, so two Set-Cookie headers both go out.
      for (const auto& [name, value] : answer.headers) response.insert(name, value);
      response.body() = std::move(answer.body);
      bool keepAlive = request.keep_alive();
      // A handler's own framing header goes out as given, even if it disagrees with the body.
      // Otherwise prepare_payload sets it: the body "hello x=1" gets Content-Length 9.
      if (!hasHeader(answer, "Content-Length") && !hasHeader(answer, "Transfer-Encoding")) {
        response.prepare_payload();
      }
      // The handler can end the connection with "Connection: close", even when the client asked to
      // keep it.
      if (auto connection = response.find(http::field::connection);
          connection != response.end() &&
          vantorel::http::EqualsIgnoreCase(connection->value(), "close")) {
        keepAlive = false;
      }
      response.keep_alive(keepAlive);
      if (request.method() == http::verb::head) {
        http::response_serializer<http::string_body> serializer(response);
        // A HEAD answer has no body, though Content-Length may still describe one. Splitting lets
        // the header be written alone.
        serializer.split(true);
        co_await http::async_write_header(stream, serializer, asio::use_awaitable);
      } else {
        co_await http::async_write(stream, response, asio::use_awaitable);
      }
      if (!keepAlive) co_return;
    }
  }
};

HttpsTestServer::HttpsTestServer(const TestCa& ca, Handler handler, bool tls)
    : state_(std::make_unique<State>()) {
  state_->handler = std::move(handler);
  state_->tls = tls;
  if (tls) {
    KeyPair pair = ca.Issue({"localhost", "127.0.0.1", "::1"});
    state_->sslContext.use_certificate_chain(
        asio::buffer(pair.CertificatePem.data(), pair.CertificatePem.size()));
    state_->sslContext.use_private_key(
        asio::buffer(pair.PrivateKeyPem.data(), pair.PrivateKeyPem.size()),
        asio::ssl::context::pem);
    SSL_CTX_set_alpn_select_cb(state_->sslContext.native_handle(), selectAlpn, nullptr);
  }
  // Port 0 lets the system choose; the number is read back before the acceptor is moved away. The
  // acceptor already listens here, so clients can connect as soon as the constructor returns.
  tcp::acceptor acceptor(*state_->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  state_->port = acceptor.local_endpoint().port();
  // The accept loop is queued before the task starts, since run() would return at once on a loop
  // without work.
  coro::SpawnLogged(*state_->io, state_->accept(std::move(acceptor)), "test server: accept loop");
  state_->task = runtime::Task([io = state_->io.get()] { io->run(); });
}

HttpsTestServer::~HttpsTestServer() {
  // stop() makes run() return, and joining ensures that no coroutine is executing when its frame
  // is destroyed.
  state_->io->stop();
  state_->task.Join();
  // Dropping the loop destroys the suspended connections, closing their
  // sockets whether they were idle, stalled in a delay or mid-request.
  state_->io.reset();
}

void HttpsTestServer::OfferOnlyTls11() {
  // OpenSSL copies these settings into each connection when it is created, so this has to be
  // called before the client connects.
  SSL_CTX* ctx = state_->sslContext.native_handle();
  // TLS 1.1 signs with SHA-1, which any security level above 0 forbids.
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_min_proto_version(ctx, TLS1_1_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION);
}

std::uint16_t HttpsTestServer::Port() const { return state_->port; }

std::string HttpsTestServer::BaseUrl() const {
  return std::string(state_->tls ? "https" : "http") + "://localhost:" + std::to_string(Port());
}

std::vector<TestRequest> HttpsTestServer::Requests() const {
  // The copy is made under the lock, so the caller gets a snapshot that later requests do not
  // change.
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

}  // namespace vantorel::testing
