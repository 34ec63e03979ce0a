#include "fuzz/backend_answer.hpp"

#include <stdlib.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "fuzz/loop.hpp"
#include "packages/client/backend/exchange.hpp"
#include "packages/client/backend/transport.hpp"
#include "packages/client/coro/nothrow.hpp"
#include "packages/client/http/ascii.hpp"
#include "packages/client/logging/logging.hpp"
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

// A field the proxy would hand on to its client as it is.
void checkFields(const http::fields& fields, std::string_view where) {
  for (const auto& field : fields) {
    std::string_view name = field.name_string();
    std::string_view value = field.value();
    bool nameOk = !name.empty();
    for (char c : name) nameOk = nameOk && vantorel::http::IsTokenChar(c);
    Check(nameOk, "a field name that is not a token in",
          std::string(where) + ": " + std::string(name));
    Check(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos,
          "a line break or NUL in a field value in", std::string(where) + ": " + std::string(name));
  }
}

// The body of `exchange`, read to its end; checks the answer's properties.
struct Outcome {
  bool ended = false;  // the answer was read to its end
  bool reusable = false;
};

asio::awaitable<Outcome> exchangeOnce(backend::Exchange& exchange, BackendProtocol protocol,
                                      const std::string& authority, bool http2) {
  Outcome outcome;
  backend::RequestHead head;
  head.method = "GET";
  head.target = "/";
  head.scheme = protocol == BackendProtocol::kHttp2 ? "https" : "http";
  head.authority = authority;
  head.acceptGzip = true;
  if (co_await exchange.WriteHead(head, false)) co_return outcome;
  unsigned status = 0;
  for (;;) {
    if (co_await exchange.ReadHead()) co_return outcome;
    status = exchange.Head().result_int();
    Check(status >= 100 && status <= 999, "a status outside 100-999", std::to_string(status));
    checkFields(exchange.Head(), "an answer head");
    if (status >= 200 || status == 101) break;
  }
  Check(!(http2 && status == 101), "a 101 answer over HTTP/2");
  if (status == 101) co_return outcome;  // the connection is a tunnel now
  std::optional<std::uint64_t> declared = exchange.BodyLength();
  bool gzip =
      vantorel::http::EqualsIgnoreCase(exchange.Head()[http::field::content_encoding], "gzip");
  std::optional<backend::GzipDecoder> decoder;
  if (gzip) decoder.emplace();
  std::string decoded;
  bool decodeFailed = false;
  std::uint64_t total = 0;
  for (;;) {
    auto [ec, piece] = co_await exchange.ReadBody();
    if (ec) co_return outcome;
    if (piece.size() == 0) break;
    total += piece.size();
    if (declared && status != 204 && status != 304) {
      Check(total <= *declared, "more body than the answer declared",
            std::to_string(total) + " > " + std::to_string(*declared));
    }
    if (decoder && !decodeFailed) {
      std::string_view bytes(static_cast<const char*>(piece.data()), piece.size());
      decodeFailed = static_cast<bool>(decoder->Feed(bytes, decoded));
    }
  }
  if (decoder && !decodeFailed) (void)decoder->Finish();
  if (status == 204 || status == 304) {
    // Their Content-Length is that of the representation: no body follows.
    Check(total == 0, "a body on a 204 or 304 answer");
  } else if (declared) {
    Check(total == *declared, "a complete body shorter than declared");
  }
  checkFields(exchange.Trailers(), "the trailers");
  Check(exchange.AnswerComplete(), "an answer read to its end is not complete");
  outcome.ended = true;
  outcome.reusable = exchange.Reusable();
  co_return outcome;
}

class BackendAnswer {
 public:
  BackendAnswer() {
    SilenceLogs();
    serverTls_ = testing::ServerTls(ca_, dir_.Path(), {"h2"});
    std::string caPath = ca_.WriteCertificateFile(dir_.Path() + "/ca.pem");
    // The transport trusts the stub's authority (read at its construction).
    ::setenv("SSL_CERT_FILE", caPath.c_str(), 1);
    transport_.emplace(io_.get_executor());
    listener_.open(tcp::v4());
    listener_.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
    listener_.listen();
    port_ = std::to_string(listener_.local_endpoint().port());
    Spawn(io_, accept());
  }

  void Run(BackendProtocol protocol, std::string_view data) {
    protocol_ = protocol;
    answer_ = data;
    bool done = false;
    Spawn(io_, client(protocol, done));
    RunUntil(
        io_, [&] { return done; }, "the exchanges to end");
    transport_->CloseIdle();
    RunUntil(
        io_, [&] { return backends_ == 0; }, "the backend connections to end");
  }

 private:
  asio::awaitable<void> client(BackendProtocol protocol, bool& done) {
    struct Done {
      bool& done;
      ~Done() { done = true; }
    } mark{done};
    bool http2 = protocol == BackendProtocol::kHttp2;
    backend::Target target{http2 ? "https" : "http", http2 ? "localhost" : "127.0.0.1", port_};
    std::string authority = target.host + ":" + port_;
    for (int round = 0; round < 2; ++round) {
      auto acquired = co_await transport_->Acquire(target);
      Check(acquired.ok() || round > 0, "cannot reach the stub backend",
            acquired.ok() ? "" : acquired.error().Message());
      if (!acquired.ok()) co_return;
      std::unique_ptr<backend::Connection> connection = std::move(*acquired);
      Check(connection->GetStream().Http2() == http2, "the backend's protocol was not chosen");
      auto exchange = backend::Exchange::Open(*connection);
      Outcome outcome = co_await exchangeOnce(*exchange, protocol, authority, http2);
      transport_->Release(std::move(connection), outcome.reusable);
      if (!outcome.reusable) co_return;
    }
  }

  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await listener_.async_accept(kNothrow);
      if (ec) continue;
      ++backends_;
      Spawn(io_, serve(std::move(socket)));
    }
  }

  // Answers with the input whatever the request, then ends its side and
  // reads until the client is gone.
  asio::awaitable<void> serve(tcp::socket socket) {
    struct Done {
      int& count;
      ~Done() { --count; }
    } mark{backends_};
    std::string answer(answer_);
    char scratch[4096];
    error_code ec;
    std::size_t n = 0;
    if (protocol_ == BackendProtocol::kHttp1) {
      std::tie(ec, n) = co_await socket.async_read_some(asio::buffer(scratch), kNothrow);
      if (ec) co_return;
      std::tie(ec, n) = co_await asio::async_write(socket, asio::buffer(answer), kNothrow);
      socket.shutdown(tcp::socket::shutdown_send, ec);
      while (!ec)
        std::tie(ec, n) = co_await socket.async_read_some(asio::buffer(scratch), kNothrow);
      co_return;
    }
    asio::ssl::stream<tcp::socket> tls(std::move(socket), *serverTls_);
    std::tie(ec) = co_await tls.async_handshake(asio::ssl::stream_base::server, kNothrow);
    if (ec) co_return;
    std::tie(ec, n) = co_await asio::async_write(tls, asio::buffer(answer), kNothrow);
    tls.next_layer().shutdown(tcp::socket::shutdown_send, ec);
    while (!ec) std::tie(ec, n) = co_await tls.async_read_some(asio::buffer(scratch), kNothrow);
  }

  asio::io_context io_;
  testing::TempDir dir_;
  testing::TestCa ca_;
  std::shared_ptr<asio::ssl::context> serverTls_;
  std::optional<backend::Transport> transport_;
  tcp::acceptor listener_{io_};
  std::string port_;
  BackendProtocol protocol_ = BackendProtocol::kHttp1;
  std::string_view answer_;
  int backends_ = 0;
};

}  // namespace

void RunBackendAnswer(BackendProtocol protocol, const std::uint8_t* data, std::size_t size) {
  // Made once for the process and never destroyed: libFuzzer ends it with exit().
  static BackendAnswer& harness = *new BackendAnswer();
  harness.Run(protocol, std::string_view(reinterpret_cast<const char*>(data), size));
}

}  // namespace vantorel::fuzz
