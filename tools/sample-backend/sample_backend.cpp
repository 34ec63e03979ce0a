#include "tools/sample-backend/sample_backend.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <exception>

#include "packages/client/logging/logging.hpp"
#include "tools/common/serving.hpp"

namespace vantorel::devtools {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::use_awaitable;
using asio::ip::tcp;
using Request = http::request<http::string_body>;

constexpr std::size_t kBodyLimit = 1024 * 1024;
constexpr auto kIdleTimeout = std::chrono::seconds(120);
constexpr int kEventCount = 5;

// Header values end up in the page, so they are written as text, never as
// markup.
std::string escapeHtml(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string page(const Request& request) {
  return "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Sample backend</title>"
         "</head>\n<body>\n<h1>Hello from the sample backend</h1>\n<p>Host: " +
         escapeHtml(request[http::field::host]) +
         "</p>\n<p>X-Forwarded-For: " + escapeHtml(request["X-Forwarded-For"]) +
         "</p>\n<p>Also try <a href=\"/events\">/events</a> (server-sent events) and /ws "
         "(WebSocket echo).</p>\n</body></html>\n";
}

http::response<http::string_body> reply(const Request& request, http::status status,
                                        std::string body, std::string_view contentType) {
  http::response<http::string_body> response(status, request.version());
  response.set(http::field::server, "vantorel-sample-backend");
  response.set(http::field::content_type, contentType);
  response.body() = std::move(body);
  response.keep_alive(request.keep_alive());
  response.prepare_payload();
  return response;
}

bool isParseError(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category();
}

}  // namespace

struct SampleBackend::Connections {
  std::chrono::milliseconds eventInterval{};

  asio::awaitable<void> serve(tcp::socket socket) {
    try {
      beast::tcp_stream stream(std::move(socket));
      beast::flat_buffer buffer;
      for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(kBodyLimit);
        stream.expires_after(kIdleTimeout);
        auto [ec, bytes] =
            co_await http::async_read(stream, buffer, parser, asio::as_tuple(use_awaitable));
        (void)bytes;
        if (ec && isParseError(ec) && ec != http::error::end_of_stream) {
          Request bad;
          bad.keep_alive(false);
          co_await http::async_write(
              stream,
              reply(bad, http::status::bad_request, "malformed request: " + ec.message() + "\n",
                    "text/plain"),
              use_awaitable);
        }
        if (ec) break;

        Request request = parser.release();
        logging::Print(std::string(request.method_string()) + " " +
                       logging::QuoteIfNeeded(request.target()) +
                       " host=" + logging::QuoteIfNeeded(request[http::field::host]) +
                       " x_forwarded_for=" + logging::QuoteIfNeeded(request["X-Forwarded-For"]));
        std::string_view target = request.target();
        std::string_view path = target.substr(0, target.find('?'));

        if (path == "/ws" && websocket::is_upgrade(request)) {
          stream.expires_never();
          co_await echo(websocket::stream<beast::tcp_stream>(std::move(stream)), request);
          co_return;
        }
        if (request.method() != http::verb::get && request.method() != http::verb::head) {
          auto response = reply(request, http::status::method_not_allowed, "method not allowed\n",
                                "text/plain");
          response.set(http::field::allow, "GET, HEAD");
          co_await http::async_write(stream, response, use_awaitable);
        } else if (path == "/") {
          co_await http::async_write(
              stream, reply(request, http::status::ok, page(request), "text/html; charset=utf-8"),
              use_awaitable);
        } else if (path == "/events") {
          co_await events(stream, request);
        } else if (path == "/ws") {
          co_await http::async_write(stream,
                                     reply(request, http::status::upgrade_required,
                                           "/ws speaks WebSocket only\n", "text/plain"),
                                     use_awaitable);
        } else {
          co_await http::async_write(
              stream, reply(request, http::status::not_found, "not found\n", "text/plain"),
              use_awaitable);
        }
        if (!request.keep_alive()) break;
      }
      stream.socket().shutdown(tcp::socket::shutdown_send);
    } catch (const std::exception&) {
      // The peer went away or timed out; only this connection ends.
    }
  }

  // Five server-sent events, the first at once and the others
  // `eventInterval` apart, as chunks of one response that then ends.
  asio::awaitable<void> events(beast::tcp_stream& stream, const Request& request) {
    http::response<http::empty_body> response(http::status::ok, request.version());
    response.set(http::field::server, "vantorel-sample-backend");
    response.set(http::field::content_type, "text/event-stream");
    response.set(http::field::cache_control, "no-cache");
    response.keep_alive(request.keep_alive());
    response.chunked(true);
    http::response_serializer<http::empty_body> serializer(response);
    co_await http::async_write_header(stream, serializer, use_awaitable);
    if (request.method() == http::verb::head) co_return;

    asio::steady_timer timer(stream.get_executor());
    for (int i = 1; i <= kEventCount; ++i) {
      if (i > 1) {
        timer.expires_after(eventInterval);
        co_await timer.async_wait(use_awaitable);
      }
      std::string event = "id: " + std::to_string(i) + "\ndata: event " + std::to_string(i) +
                          " of " + std::to_string(kEventCount) + "\n\n";
      stream.expires_after(kIdleTimeout);
      co_await asio::async_write(stream, http::make_chunk(asio::buffer(event)), use_awaitable);
    }
    co_await asio::async_write(stream, http::make_chunk_last(), use_awaitable);
  }

  // Sends every message back as it came, text or binary, until the client
  // closes.
  static asio::awaitable<void> echo(websocket::stream<beast::tcp_stream> ws,
                                    const Request& request) {
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    co_await ws.async_accept(request, use_awaitable);
    beast::flat_buffer message;
    for (;;) {
      auto [ec, bytes] = co_await ws.async_read(message, asio::as_tuple(use_awaitable));
      (void)bytes;
      if (ec) co_return;  // closed by the client, or the connection broke
      ws.text(ws.got_text());
      co_await ws.async_write(message.data(), use_awaitable);
      message.consume(message.size());
    }
  }
};

SampleBackend::SampleBackend() = default;

errors::Result<std::unique_ptr<SampleBackend>> SampleBackend::Start(
    const tcp::endpoint& listen, std::chrono::milliseconds eventInterval) {
  std::unique_ptr<SampleBackend> backend(new SampleBackend());
  backend->connections_ = std::make_unique<Connections>();
  backend->connections_->eventInterval = eventInterval;
  auto loop =
      ServingLoop::Start(listen, [connections = backend->connections_.get()](tcp::socket socket) {
        return connections->serve(std::move(socket));
      });
  if (!loop.ok()) return loop.error();
  backend->loop_ = std::move(*loop);
  return backend;
}

SampleBackend::~SampleBackend() = default;

std::uint16_t SampleBackend::Port() const { return loop_->Port(); }

}  // namespace vantorel::devtools
