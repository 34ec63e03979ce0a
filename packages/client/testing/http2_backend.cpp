/*
 * Provides two HTTPS servers for tests. Http2TestBackend runs the project's own HttpsServer with a
 * BackendHandler that records each fully read request in a shared State and then picks its
 * behaviour by the request target. That State outlives a Restart, and its mutex guards the request
 * list, since handlers of several event loops add to it while a test reads it. StubHttp2Backend
 * instead drives nghttp2 directly on the caller's io_context and answers each request with the
 * fields and trailers it was constructed with, around a fixed body.
 */
#include "packages/client/testing/http2_backend.hpp"

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <chrono>
#include <cstring>
#include <set>
#include <stdexcept>

#include "packages/client/coro/nothrow.hpp"
#include "packages/client/testing/server_tls.hpp"
#include "packages/client/testing/spawn.hpp"

namespace vantorel::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using server::BodyMode;
using State = Http2TestBackend::State;

// Serves one event loop's share of the backend's requests.
class BackendHandler final : public server::Handler {
 public:
  explicit BackendHandler(std::shared_ptr<State> state) : state_(std::move(state)) {}

  asio::awaitable<void> Serve(server::Exchange& exchange) override {
    const auto& request = exchange.Request();
    SeenRequest seen;
    seen.method = request.method_string();
    seen.target = request.target();
    seen.version = request.version();
    seen.remote = exchange.RemoteAddress();
    for (const auto& field : request) seen.headers.emplace_back(field.name_string(), field.value());
    std::array<char, 16384> buffer;
    for (;;) {
      auto [ec, n] = co_await exchange.ReadBody(asio::buffer(buffer));
      // A request whose body cannot be read to its end is neither recorded nor answered.
      if (ec) co_return;
      if (n == 0) break;
      seen.body.append(buffer.data(), n);
    }
    for (const auto& field : exchange.RequestTrailers()) {
      seen.trailers.emplace_back(field.name_string(), field.value());
    }
    {
      // Recorded before anything is answered, so a client that holds its answer will find its
      // request in Requests(). The lock's scope ends before the next co_await, as a mutex held
      // across a suspension could block the other loops. The entry is a copy because seen is still
      // used below.
      std::lock_guard lock(state_->mutex);
      state_->requests.push_back(seen);
    }

    std::string_view target = seen.target;
    auto& out = exchange.ResponseHeaders();
    out.set("x-protocol", seen.version == 20 ? "2" : "1.1");
    // Ends the exchange before any response head has been written.
    if (target == "/reset") {
      exchange.Abort();
      co_return;
    }
    // Aborts after the head and a first piece of body, so the failure comes once the answer has
    // begun.
    if (target == "/reset-body") {
      if (co_await exchange.WriteHead(200, BodyMode::kUnknown)) co_return;
      co_await exchange.WriteBody(asio::buffer(std::string_view("partial")));
      exchange.Abort();
      co_return;
    }
    if (target == "/trailers") {
      // Announces the trailer in the head, so it has to be set before WriteHead.
      out.set(http::field::trailer, "x-sum");
      if (co_await exchange.WriteHead(200, BodyMode::kUnknown)) co_return;
      if (co_await exchange.WriteBody(asio::buffer(std::string_view("abc")))) co_return;
      http::fields trailers;
      trailers.set("x-sum", "42");
      co_await exchange.Finish(&trailers);
      co_return;
    }
    if (target == "/endless") {
      if (co_await exchange.WriteHead(200, BodyMode::kUnknown)) co_return;
      std::string piece(16384, 'x');
      // Writes 16 KiB pieces until a write fails, typically because the client has gone. Only then
      // does cancelled go up, so a test can tell from it that the end of the transfer reached the
      // backend.
      while (!co_await exchange.WriteBody(asio::buffer(piece))) {
      }
      ++state_->cancelled;
      co_return;
    }
    // Holds the request until the given number of them has arrived, which shows that they were in
    // flight together. With "/wait/3" the first two wait at counts 1 and 2, and the third raises
    // it to 3 and releases all. The count is not lowered here, so later requests for 3 pass at
    // once. After 10 seconds the request is answered anyway. std::stoi throws when no number
    // follows the prefix.
    if (target.starts_with("/wait/")) {
      int expected = std::stoi(std::string(target.substr(6)));
      ++state_->waiting;
      bool gone = false;
      // The callback refers to a local variable, so StopWatching is awaited below before this
      // block is left.
      exchange.WatchClient([&gone] { gone = true; });
      asio::steady_timer timer(exchange.Executor());
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!gone && state_->waiting < expected && std::chrono::steady_clock::now() < deadline) {
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      co_await exchange.StopWatching();
      if (gone) co_return;
    }
    // Echoes the tunnel's bytes until either side ends or fails. When the exchange cannot be
    // upgraded, the request falls through to the plain answer below.
    if (target == "/upgrade" && exchange.CanUpgrade()) {
      out.set(http::field::connection, "Upgrade");
      out.set(http::field::upgrade, "echo");
      if (co_await exchange.WriteHead(101, BodyMode::kNone)) co_return;
      server::TunnelStream* tunnel = exchange.Tunnel();
      for (;;) {
        auto [ec, n] = co_await tunnel->ReadSome(asio::buffer(buffer));
        if (ec || n == 0) co_return;
        if (co_await tunnel->Write(asio::buffer(buffer.data(), n))) co_return;
      }
    }
    // Targets without a case of their own, and a "/wait/" request once released, get "ok".
    std::string body = target == "/echo" ? seen.body : "ok";
    if (co_await exchange.WriteHead(200, BodyMode::kLength, body.size())) co_return;
    if (co_await exchange.WriteBody(asio::buffer(body))) co_return;
    co_await exchange.Finish();
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace

// Returns the first match, ignoring case. A missing field gives an empty string, just as a field
// with an empty value does.
std::string SeenRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (boost::beast::iequals(key, name)) return value;
  }
  return {};
}

Http2TestBackend::Http2TestBackend(const TestCa& ca, std::vector<std::string> protocols)
    : protocols_(std::move(protocols)) {
  // The pair has to be on disk before listen, which loads it from there. Port 0 lets the system
  // pick a free port, and listen stores the one it got.
  WriteServerPair(ca, dir_.Path());
  listen(0);
}

Http2TestBackend::~Http2TestBackend() { server_->Shutdown(); }

void Http2TestBackend::listen(std::uint16_t port) {
  // A fresh context on each start, as a restarted backend has: no session from before resumes.
  server_ =
      std::make_unique<server::HttpsServer>(LoadServerPair(dir_.Path(), protocols_),
                                            [state = state_](const boost::asio::any_io_executor&) {
                                              // Each handler shares ownership of the same State,
                                              // so the record and counters carry on across
                                              // restarts.
                                              return std::make_shared<BackendHandler>(state);
                                            });
  if (server_->Listen(port)) throw std::runtime_error("backend cannot listen");
  port_ = server_->Port();
}

void Http2TestBackend::Restart() {
  // The old server must give up the port before the new one binds to it. Clients can keep using
  // the same URL, and the certificate files are unchanged.
  server_->Shutdown();
  listen(port_);
}

std::string Http2TestBackend::Url() const { return "https://localhost:" + std::to_string(port_); }

std::vector<SeenRequest> Http2TestBackend::Requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

// Counts the distinct remote addresses among the recorded requests, so three requests from one
// address count once. A connection without a recorded request is not counted.
std::size_t Http2TestBackend::Connections() const {
  std::set<std::string> remotes;
  for (const SeenRequest& request : Requests()) remotes.insert(request.remote);
  return remotes.size();
}

namespace {

// ALPN callback that accepts only h2. The list is in wire format, a length byte before each name,
// hence the 2. A client that does not offer h2 still completes the handshake, just without a
// negotiated protocol.
int selectH2(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
             unsigned int inLength, void*) {
  static const unsigned char kH2[] = {2, 'h', '2'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outLength, kH2, sizeof(kH2), in, inLength) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// One connection of a StubHttp2Backend: the nghttp2 server session and what it answers.
struct StubSession {
  // Both lists are borrowed from the StubHttp2Backend, which therefore has to outlive its
  // connections.
  const StubHttp2Backend::Fields* fields;
  const StubHttp2Backend::Fields* trailers;
  nghttp2_session* session = nullptr;
  // Streams whose body bytes have already been handed out; readBody uses it to tell its first call
  // from its second.
  std::set<std::int32_t> bodySent;

  // The entries point into the strings of the list, so the list must live until nghttp2 has copied
  // them during the submit call. NO_INDEX keeps the fields out of the HPACK table.
  static std::vector<nghttp2_nv> nvs(const StubHttp2Backend::Fields& list) {
    std::vector<nghttp2_nv> out;
    for (const auto& [name, value] : list) {
      out.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                     reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                     value.size(), NGHTTP2_NV_FLAG_NO_INDEX});
    }
    return out;
  }

  static ssize_t readBody(nghttp2_session* session, std::int32_t id, std::uint8_t* buffer,
                          std::size_t, std::uint32_t* flags, nghttp2_data_source*, void* user) {
    auto& self = *static_cast<StubSession*>(user);
    // The first call for a stream inserts its id and supplies "abc"; the second finds the id and
    // ends the data. If there are trailers, NO_END_STREAM leaves the stream open after the data,
    // so that the trailer block can close it.
    if (!self.bodySent.insert(id).second) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (!self.trailers->empty()) {
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        auto nv = nvs(*self.trailers);
        nghttp2_submit_trailer(session, id, nv.data(), nv.size());
      }
      return 0;
    }
    std::memcpy(buffer, "abc", 3);
    return 3;
  }

  static int onFrame(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto& self = *static_cast<StubSession*>(user);
    // Answers as soon as the request's header block is complete, without waiting for its body.
    // Request trailers arrive as HEADERS of another category and so do not cause a second answer.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    // HTTP/2 requires pseudo-header fields to come first, so the status keeps the first place
    // wherever it stands in the list. Fields of x-a: 1 and :status: 503 are sent as :status: 503,
    // then x-a: 1.
    StubHttp2Backend::Fields head = {{":status", "200"}};
    for (const auto& field : *self.fields) {
      if (field.first == ":status") {
        head[0].second = field.second;
      } else {
        head.push_back(field);
      }
    }
    auto nv = nvs(head);
    nghttp2_data_provider provider{};
    provider.read_callback = readBody;
    nghttp2_submit_response(session, frame->hd.stream_id, nv.data(), nv.size(), &provider);
    return 0;
  }
};

}  // namespace

StubHttp2Backend::StubHttp2Backend(asio::io_context& io, const TestCa& ca, Fields fields,
                                   Fields trailers)
    : acceptor_(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      tls_(asio::ssl::context::tls_server),
      fields_(std::move(fields)),
      trailers_(std::move(trailers)) {
  KeyPair pair = ca.Issue({"localhost", "127.0.0.1"});
  tls_.use_certificate_chain(asio::buffer(pair.CertificatePem));
  tls_.use_private_key(asio::buffer(pair.PrivateKeyPem), asio::ssl::context::pem);
  SSL_CTX_set_alpn_select_cb(tls_.native_handle(), selectH2, nullptr);
  // Spawned last, when the certificate and the ALPN callback are in place.
  testing::Spawn(io, accept());
}

StubHttp2Backend::~StubHttp2Backend() = default;

asio::awaitable<void> StubHttp2Backend::accept() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Each connection gets its own coroutine, so an open one does not hold up the next accept.
    testing::Spawn(acceptor_.get_executor(), serve(std::move(socket)));
  }
}

asio::awaitable<void> StubHttp2Backend::serve(asio::ip::tcp::socket socket) {
  using coro::kNothrow;
  asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), tls_);
  if (auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kNothrow); ec) {
    co_return;
  }
  // Serves as the session's user data, so it is declared before the owner below and destroyed
  // after it.
  StubSession state{&fields_, &trailers_, nullptr, {}};
  nghttp2_session_callbacks* callbacks;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, StubSession::onFrame);
  nghttp2_option* options;
  nghttp2_option_new(&options);
  // Raises the limit to 1 MiB, as nghttp2 by default refuses to send header blocks above 64 KiB.
  nghttp2_option_set_max_send_header_block_length(options, 1 << 20);
  nghttp2_session_server_new2(&state.session, callbacks, &state, options);
  // The session has copied the options and callbacks, so both can be freed at once.
  nghttp2_option_del(options);
  nghttp2_session_callbacks_del(callbacks);
  // Deleted also when the loop is destroyed with this coroutine suspended.
  std::unique_ptr<nghttp2_session, decltype(&nghttp2_session_del)> owner(state.session,
                                                                         nghttp2_session_del);
  // Only queues the SETTINGS frame, which must be the first that a server sends; the loop writes
  // it out before its first read.
  nghttp2_submit_settings(state.session, NGHTTP2_FLAG_NONE, nullptr, 0);
  std::array<std::uint8_t, 16384> buffer;
  for (;;) {
    std::string out;
    const std::uint8_t* data;
    // Gathers everything that nghttp2 has queued. Each returned block is valid only until the next
    // call, hence the copy.
    while (ssize_t n = nghttp2_session_mem_send(state.session, &data)) {
      if (n < 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (!out.empty()) {
      if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(out), kNothrow); ec) break;
    }
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), kNothrow);
    // Feeding the bytes in runs onFrame, which queues the answers that the next round sends. The
    // loop goes on until the client closes the connection or an error occurs.
    if (ec || nghttp2_session_mem_recv(state.session, buffer.data(), n) < 0) break;
  }
}

}  // namespace vantorel::testing
