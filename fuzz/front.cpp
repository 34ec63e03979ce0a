#include "fuzz/front.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "fuzz/check.hpp"
#include "fuzz/loop.hpp"
#include "packages/client/coro/nothrow.hpp"
#include "packages/client/http/ascii.hpp"
#include "packages/client/logging/logging.hpp"
#include "packages/client/pkg/proxy/reverse_proxy.hpp"
#include "packages/client/server/connection.hpp"
#include "packages/client/testing/server_tls.hpp"
#include "packages/client/testing/test_ca.hpp"

namespace vantorel::fuzz {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

using coro::kNothrow;
constexpr std::string_view kServerName = "localhost";
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// What the handler saw of one client request.
struct ClientRequest {
  std::string method;
  // The target the backend is to receive, empty when the proxy cannot use
  // the client's.
  std::string outgoingTarget;
  std::string body;
  bool bodyEnded = false;  // the body was read to its end
  bool bodyFailed = false;
  bool matched = false;
};

// What the stub backend parsed of one request.
struct BackendRequest {
  std::string method;
  std::string target;
  std::string body;
  bool complete = false;  // head and body parsed
};

// One input's requests on both sides.
struct Record {
  std::deque<ClientRequest> client;
  std::deque<BackendRequest> backend;
  int backendConnections = 0;  // still being served
};

// The exchange as the proxy's handler uses it, passing every call on and
// keeping the request body it read.
class RecordingExchange final : public server::Exchange {
 public:
  RecordingExchange(server::Exchange& inner, ClientRequest& record)
      : inner_(inner), record_(record) {}

  const http::request_header<>& Request() const override { return inner_.Request(); }
  const std::string& RemoteAddress() const override { return inner_.RemoteAddress(); }
  const std::string& RemoteIp() const override { return inner_.RemoteIp(); }
  bool RequestHasBody() const override { return inner_.RequestHasBody(); }
  std::optional<std::uint64_t> RequestContentLength() const override {
    return inner_.RequestContentLength();
  }
  asio::awaitable<server::ReadResult> ReadBody(asio::mutable_buffer buffer) override {
    server::ReadResult result = co_await inner_.ReadBody(buffer);
    if (result.first) {
      record_.bodyFailed = true;
    } else if (result.second > 0) {
      record_.body.append(static_cast<const char*>(buffer.data()), result.second);
    } else if (buffer.size() > 0) {
      record_.bodyEnded = true;
    }
    co_return result;
  }
  const http::fields& RequestTrailers() const override { return inner_.RequestTrailers(); }
  void WatchClient(std::function<void()> onGone) override { inner_.WatchClient(std::move(onGone)); }
  asio::awaitable<void> StopWatching() override { co_await inner_.StopWatching(); }
  http::fields& ResponseHeaders() override { return inner_.ResponseHeaders(); }
  asio::awaitable<error_code> WriteInterim(unsigned status, const http::fields& fields) override {
    co_return co_await inner_.WriteInterim(status, fields);
  }
  asio::awaitable<error_code> WriteHead(unsigned status, server::BodyMode mode,
                                        std::uint64_t length) override {
    co_return co_await inner_.WriteHead(status, mode, length);
  }
  asio::awaitable<error_code> WriteBody(asio::const_buffer piece) override {
    co_return co_await inner_.WriteBody(piece);
  }
  asio::awaitable<error_code> Finish(const http::fields* trailers) override {
    co_return co_await inner_.Finish(trailers);
  }
  void Abort() override { inner_.Abort(); }
  bool HeadWritten() const override { return inner_.HeadWritten(); }
  bool CanUpgrade() const override { return inner_.CanUpgrade(); }
  server::TunnelStream* Tunnel() override { return inner_.Tunnel(); }
  asio::any_io_executor Executor() const override { return inner_.Executor(); }

 private:
  server::Exchange& inner_;
  ClientRequest& record_;
};

// The run's handler, each request recorded on its way in.
class RecordingHandler final : public server::Handler {
 public:
  RecordingHandler(std::shared_ptr<server::Handler> inner,
                   std::shared_ptr<const proxy::ReverseProxy> proxy, Record*& record)
      : inner_(std::move(inner)), proxy_(std::move(proxy)), record_(record) {}

  asio::awaitable<void> Serve(server::Exchange& exchange) override {
    ClientRequest& client = record_->client.emplace_back();
    const auto& request = exchange.Request();
    client.method = request.method_string();
    if (auto target = proxy::ParseRequestTarget(request.method(), request.target())) {
      client.outgoingTarget = proxy_->OutgoingTarget(*target);
    }
    client.bodyEnded = !exchange.RequestHasBody();
    RecordingExchange recording(exchange, client);
    co_await inner_->Serve(recording);
  }

 private:
  std::shared_ptr<server::Handler> inner_;
  std::shared_ptr<const proxy::ReverseProxy> proxy_;
  Record*& record_;
};

bool endOfConnection(const error_code& ec) {
  return ec == asio::error::eof || ec == http::error::end_of_stream ||
         ec == http::error::partial_message || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe;
}

// A backend connection: one request, its answer (with "Connection: close"),
// then nothing more from the proxy but the end of the connection.
asio::awaitable<void> serveBackend(tcp::socket socket, Record& record) {
  struct Done {
    Record& record;
    ~Done() { --record.backendConnections; }
  } done{record};
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.header_limit(4 << 20);
  parser.body_limit(boost::none);
  auto [ec, n] = co_await http::async_read_header(socket, buffer, parser, kNothrow);
  if (ec) {
    // The proxy may give a request up before its head went out whole.
    if (!endOfConnection(ec)) Fail("a forwarded request head does not parse", ec.message());
    co_return;
  }
  BackendRequest& request = record.backend.emplace_back();
  const auto& head = parser.get();
  request.method = head.method_string();
  request.target = head.target();
  if (vantorel::http::EqualsIgnoreCase(head[http::field::expect], "100-continue")) {
    std::tie(ec, n) = co_await asio::async_write(
        socket, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), kNothrow);
  }
  if (!parser.is_done()) {
    std::tie(ec, n) = co_await http::async_read(socket, buffer, parser, kNothrow);
    if (ec) {
      if (!endOfConnection(ec)) Fail("a forwarded request body does not parse", ec.message());
      co_return;
    }
  }
  request.body = parser.get().body();
  request.complete = true;
  std::string_view answer =
      head.method() == http::verb::head
          ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n"
          : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  std::tie(ec, n) = co_await asio::async_write(socket, asio::buffer(answer), kNothrow);
  if (ec) co_return;
  // One request per connection: anything more is a request the client did
  // not send as one.
  std::size_t extra = buffer.size();
  char scratch[4096];
  while (!ec) {
    std::tie(ec, n) = co_await socket.async_read_some(asio::buffer(scratch), kNothrow);
    extra += n;
  }
  if (extra > 0) {
    Fail("bytes after a forwarded request on its backend connection",
         request.method + " " + request.target);
  }
}

class Front {
 public:
  Front() {
    SilenceLogs();
    auto tls = testing::ServerTls(ca_, dir_.Path(), {"h2", "http/1.1"});

    backendListener_.open(tcp::v4());
    backendListener_.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
    backendListener_.listen();
    listener_.open(tcp::v4());
    listener_.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
    listener_.listen();

    types::RemoteConfig config;
    config.ServerName = kServerName;
    config.TargetUrl =
        "http://127.0.0.1:" + std::to_string(backendListener_.local_endpoint().port());
    auto proxy = proxy::setup(config);
    if (!proxy.ok()) throw std::runtime_error("cannot set the proxy up");
    auto inner = proxy::requestHandler(config.ServerName, *proxy)(io_.get_executor());

    loop_ = std::make_shared<server::LoopState>();
    loop_->executor = io_.get_executor();
    loop_->tls = tls;
    loop_->handler = std::make_shared<RecordingHandler>(inner, *proxy, record_);

    for (auto [context, protocol] : {std::pair{&http1Tls_, std::string_view("\x08http/1.1")},
                                     std::pair{&http2Tls_, std::string_view("\x02h2")}}) {
      context->set_verify_mode(asio::ssl::verify_none);
      SSL_CTX_set_alpn_protos(context->native_handle(),
                              reinterpret_cast<const unsigned char*>(protocol.data()),
                              static_cast<unsigned>(protocol.size()));
    }
    Spawn(io_, acceptBackends());
  }

  void Run(FrontProtocol protocol, std::string_view data) {
    Record record;
    record_ = &record;
    // No blocking connect: libFuzzer's timer signal would interrupt it.
    tcp::socket socket(io_);
    std::optional<error_code> connected;
    socket.async_connect(listener_.local_endpoint(), [&](const error_code& ec) { connected = ec; });
    tcp::socket accepted(io_);
    error_code ec;
    do {
      listener_.accept(accepted, ec);
    } while (ec == asio::error::interrupted);
    Check(!ec, "cannot accept a loopback connection", ec.message());
    RunUntil(
        io_, [&] { return connected.has_value(); }, "the loopback connection");
    Check(!*connected, "cannot open a loopback connection", connected->message());
    server::SpawnConnection(std::move(accepted), loop_);

    asio::ssl::stream<tcp::socket> client(
        std::move(socket), protocol == FrontProtocol::kHttp2 ? http2Tls_ : http1Tls_);
    std::optional<error_code> handshake;
    client.async_handshake(asio::ssl::stream_base::client,
                           [&](const error_code& ec) { handshake = ec; });
    RunUntil(
        io_, [&] { return handshake.has_value(); }, "the TLS handshake");
    Check(!*handshake, "the front's TLS handshake failed", handshake->message());

    // The answers are read (and dropped) as they come, so that the front is
    // never held up by a full socket.
    bool readDone = false;
    std::function<void()> readMore = [&] {
      client.async_read_some(asio::buffer(scratch_), [&](const error_code& ec, std::size_t) {
        if (ec) {
          readDone = true;
        } else {
          readMore();
        }
      });
    };
    readMore();

    std::string bytes;
    if (protocol == FrontProtocol::kHttp2) bytes = kPreface;
    bytes += data;
    bool written = false;
    asio::async_write(client, asio::buffer(bytes),
                      [&](const error_code&, std::size_t) { written = true; });
    RunUntil(
        io_, [&] { return written; }, "the client's bytes to be taken");
    settle();
    // The client has nothing more to say: the connection must end, and the
    // backend connections with it.
    error_code ignored;
    client.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
    RunUntil(
        io_,
        [&] { return readDone && loop_->connections.empty() && record.backendConnections == 0; },
        "the connection to end after the client's");
    client.next_layer().close(ignored);
    settle();
    checkMatches(record);
    record_ = nullptr;
  }

 private:
  asio::awaitable<void> acceptBackends() {
    for (;;) {
      auto [ec, socket] = co_await backendListener_.async_accept(kNothrow);
      if (ec) continue;
      Check(record_ != nullptr, "a backend connection outside of an input");
      ++record_->backendConnections;
      Spawn(io_, serveBackend(std::move(socket), *record_));
    }
  }

  // Runs the loop until nothing is left to do at once: every byte sent has
  // been taken and acted on (loopback delivers at the send).
  void settle() {
    for (;;) {
      if (io_.poll() > 0) continue;
      if (io_.run_one_for(std::chrono::microseconds(500)) == 0) return;
    }
  }

  // Every request the backend received is one of the client's, forwarded once.
  static void checkMatches(Record& record) {
    for (const BackendRequest& backend : record.backend) {
      ClientRequest* match = nullptr;
      for (ClientRequest& client : record.client) {
        if (client.matched || client.method != backend.method ||
            client.outgoingTarget != backend.target) {
          continue;
        }
        bool wholeOnBothSides = backend.complete && client.bodyEnded && !client.bodyFailed;
        if (wholeOnBothSides && client.body != backend.body) continue;
        match = &client;
        break;
      }
      if (match == nullptr) {
        std::string clients;
        for (const ClientRequest& client : record.client) {
          clients += client.method + " " + client.outgoingTarget + " body " +
                     std::to_string(client.body.size()) + (client.bodyEnded ? " (whole)\n" : "\n");
        }
        Fail("the backend received a request the client did not send",
             backend.method + " " + backend.target + " body " +
                 std::to_string(backend.body.size()) + "\nclient requests:\n" + clients);
      }
      match->matched = true;
    }
  }

  asio::io_context io_;
  testing::TempDir dir_;
  testing::TestCa ca_;
  tcp::acceptor listener_{io_};
  tcp::acceptor backendListener_{io_};
  asio::ssl::context http1Tls_{asio::ssl::context::tls_client};
  asio::ssl::context http2Tls_{asio::ssl::context::tls_client};
  std::shared_ptr<server::LoopState> loop_;
  Record* record_ = nullptr;
  char scratch_[16384];
};

}  // namespace

void RunFront(FrontProtocol protocol, const std::uint8_t* data, std::size_t size) {
  // Made once for the process and never destroyed: libFuzzer ends it with exit().
  static Front& front = *new Front();
  front.Run(protocol, std::string_view(reinterpret_cast<const char*>(data), size));
}

}  // namespace vantorel::fuzz
