#include "tools/dev-controller/controller.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <exception>

#include "packages/client/logging/logging.hpp"
#include "tools/common/serving.hpp"

namespace vantorel::devtools {
namespace {

// How a key appears in the log: enough to tell keys apart, never the whole
// secret.
std::string KeyLabel(const std::string& key) {
  return key.size() <= 8 ? std::string("***") : key.substr(0, 6) + "***";
}

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using asio::ip::tcp;
using logging::QuoteIfNeeded;

constexpr std::string_view kApiBase = "/api/client";
constexpr std::size_t kBodyLimit = 1024 * 1024;
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
constexpr auto kIdleTimeout = std::chrono::seconds(120);

Response reply(const Request& request, http::status status, std::string body,
               std::string_view contentType) {
  Response response(status, request.version());
  response.set(http::field::server, "vantorel-dev-controller");
  response.set(http::field::content_type, contentType);
  response.body() = std::move(body);
  response.keep_alive(request.keep_alive());
  response.prepare_payload();
  return response;
}

Response jsonReply(const Request& request, http::status status, std::string body) {
  return reply(request, status, std::move(body), "application/json");
}

Response textReply(const Request& request, http::status status, std::string_view text) {
  return reply(request, status, std::string(text) + "\n", "text/plain; charset=utf-8");
}

Response methodNotAllowed(const Request& request, std::string_view allow) {
  Response response = textReply(request, http::status::method_not_allowed, "method not allowed");
  response.set(http::field::allow, allow);
  return response;
}

Response failure(const Request& request, std::string_view endpoint, const errors::Error& err) {
  logging::Print("error " + std::string(endpoint) + " error=" + QuoteIfNeeded(err.Message()));
  return textReply(request, http::status::internal_server_error, err.Message());
}

// The event body's three fields, each a string when present.
errors::Result<std::string> describeEvent(std::string_view body) {
  boost::system::error_code ec;
  json::value document = json::parse(body, ec);
  if (ec) return errors::Error("invalid event: " + ec.message());
  const json::object* object = document.if_object();
  if (!object) return errors::Error("invalid event: expected a JSON object");
  std::string line;
  for (const char* key : {"eventType", "code", "details"}) {
    std::string value;
    if (const json::value* field = object->if_contains(key)) {
      if (!field->is_string()) {
        return errors::Error(std::string("invalid event: \"") + key + "\" must be a string");
      }
      value = std::string(field->get_string());
    }
    line += std::string(" ") + key + "=" + QuoteIfNeeded(value);
  }
  return line;
}

}  // namespace

Response Controller::Handle(const Request& request) {
  try {
    return route(request);
  } catch (const std::exception& e) {
    return failure(request, "request", errors::Error(e.what()));
  }
}

Response Controller::route(const Request& request) {
  std::string_view target = request.target();
  std::string_view path = target.substr(0, target.find('?'));

  if (path == "/register") {
    if (request.method() != http::verb::post) return methodNotAllowed(request, "POST");
    auto key = state_.IssueKey();
    if (!key.ok()) return failure(request, "register", key.error());
    logging::Print("register key=" + KeyLabel(*key));
    json::object answer;
    answer["api_key"] = *key;
    return jsonReply(request, http::status::created, json::serialize(answer));
  }

  if (!path.starts_with(kApiBase)) return textReply(request, http::status::not_found, "not found");
  std::string_view endpoint = path.substr(kApiBase.size());
  if (endpoint != "/configuration" && endpoint != "/certificates" && endpoint != "/event" &&
      endpoint != "/heartbeat") {
    return textReply(request, http::status::not_found, "not found");
  }

  std::string key(request["X-Api-Key"]);
  auto known = state_.IsKnownKey(key);
  if (!known.ok()) return failure(request, endpoint.substr(1), known.error());
  if (!*known) {
    logging::Print("unauthorized " + std::string(request.method_string()) + " " +
                   QuoteIfNeeded(path) + " key=" + KeyLabel(key));
    return textReply(request, http::status::unauthorized, "unknown or missing X-Api-Key");
  }
  return authorized(request, endpoint.substr(1), key);
}

Response Controller::authorized(const Request& request, std::string_view endpoint,
                                const std::string& key) {
  bool isGet = endpoint == "configuration" || endpoint == "certificates";
  if (request.method() != (isGet ? http::verb::get : http::verb::post)) {
    return methodNotAllowed(request, isGet ? "GET" : "POST");
  }

  if (endpoint == "configuration") {
    auto config = state_.ConfigurationJson();
    if (!config.ok()) return failure(request, endpoint, config.error());
    logging::Print("configuration key=" + KeyLabel(key) + " " + *config);
    return jsonReply(request, http::status::ok, std::move(*config));
  }
  if (endpoint == "certificates") {
    auto serverName = state_.ServerName();
    if (!serverName.ok()) return failure(request, endpoint, serverName.error());
    auto issued = state_.CertificatesFor(*serverName);
    if (!issued.ok()) return failure(request, endpoint, issued.error());
    logging::Print("certificates key=" + KeyLabel(key) +
                   " server_name=" + QuoteIfNeeded(*serverName));
    json::object answer;
    answer["certificate"] = issued->CertificatePem;
    answer["private_key"] = issued->PrivateKeyPem;
    return jsonReply(request, http::status::ok, json::serialize(answer));
  }
  if (endpoint == "event") {
    auto fields = describeEvent(request.body());
    if (!fields.ok()) {
      logging::Print("event key=" + KeyLabel(key) +
                     " error=" + QuoteIfNeeded(fields.error().Message()));
      return textReply(request, http::status::bad_request, fields.error().Message());
    }
    logging::Print("event key=" + KeyLabel(key) + *fields);
    return textReply(request, http::status::ok, "ok");
  }
  logging::Print("heartbeat key=" + KeyLabel(key));
  return textReply(request, http::status::ok, "ok");
}

struct ControllerServer::Connections {
  explicit Connections(ControllerState& state) : controller(state) {}

  Controller controller;
  asio::ssl::context tls{asio::ssl::context::tls_server};

  asio::awaitable<void> serve(tcp::socket socket) {
    try {
      beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), tls);
      beast::get_lowest_layer(stream).expires_after(kHandshakeTimeout);
      co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
      if (co_await exchange(stream)) {
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
        co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
      }
    } catch (const std::exception&) {
      // The peer went away, timed out or broke TLS; only this connection ends.
    }
  }

  // Serves requests until the client closes the connection or asks for its
  // close. Returns whether the connection is still fit for a TLS shutdown.
  asio::awaitable<bool> exchange(beast::ssl_stream<beast::tcp_stream>& stream) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      beast::get_lowest_layer(stream).expires_after(kIdleTimeout);
      auto [ec, bytes] =
          co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      (void)bytes;
      if (ec == http::error::end_of_stream) co_return true;
      if (ec && ec.category() == http::make_error_code(http::error::body_limit).category()) {
        // A request that does not parse gets an answer, then the connection
        // closes since the rest of the stream cannot be trusted.
        Request bad;
        bad.keep_alive(false);
        Response response =
            textReply(bad,
                      ec == http::error::body_limit ? http::status::payload_too_large
                                                    : http::status::bad_request,
                      "malformed request: " + ec.message());
        co_await http::async_write(stream, response, asio::use_awaitable);
        co_return true;
      }
      if (ec) co_return false;

      Request request = parser.release();
      Response response = controller.Handle(request);
      co_await http::async_write(stream, response, asio::use_awaitable);
      if (!response.keep_alive()) co_return true;
    }
  }
};

ControllerServer::ControllerServer() = default;

errors::Result<std::unique_ptr<ControllerServer>> ControllerServer::Start(
    ControllerState& state, const tcp::endpoint& listen) {
  std::unique_ptr<ControllerServer> server(new ControllerServer());
  server->connections_ = std::make_unique<Connections>(state);
  asio::ssl::context& tls = server->connections_->tls;
  auto serving = state.Authority().Issue({"localhost", "127.0.0.1"});
  if (!serving.ok()) return serving.error();
  boost::system::error_code ec;
  tls.use_certificate_chain(
      asio::buffer(serving->CertificatePem.data(), serving->CertificatePem.size()), ec);
  if (!ec) {
    tls.use_private_key(asio::buffer(serving->PrivateKeyPem.data(), serving->PrivateKeyPem.size()),
                        asio::ssl::context::pem, ec);
  }
  if (ec) return errors::Error("loading the server certificate: " + ec.message());

  auto loop =
      ServingLoop::Start(listen, [connections = server->connections_.get()](tcp::socket socket) {
        return connections->serve(std::move(socket));
      });
  if (!loop.ok()) return loop.error();
  server->loop_ = std::move(*loop);
  return server;
}

ControllerServer::~ControllerServer() = default;

std::uint16_t ControllerServer::Port() const { return loop_->Port(); }

}  // namespace vantorel::devtools
