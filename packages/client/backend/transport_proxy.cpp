/*
 * Turns the proxy variables into settings, tells which targets go around the proxy, and opens
 * CONNECT tunnels. A variable that does not parse yields a stored error rather than a failure at
 * load time, so whoever uses the settings has to look at the error beside an absent proxy. A
 * tunnel is asked for on a stream already connected to the proxy; on success the same stream
 * carries the bytes to the target, ready for a TLS handshake.
 */
#include <openssl/evp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "packages/client/backend/addresses.hpp"
#include "packages/client/backend/answer_parser.hpp"
#include "packages/client/backend/transport.hpp"
#include "packages/client/backend/transport_internal.hpp"
#include "packages/client/coro/nothrow.hpp"
#include "packages/client/platform/environment.hpp"

namespace vantorel::backend {
namespace {

namespace http = beast::http;
using coro::kNothrow;
using transport_internal::Describe;
using transport_internal::Endpoint;
using transport_internal::Normalize;

// EVP_EncodeBlock also writes a terminating NUL, hence the extra byte: 5 bytes of input need 4 * 2
// + 1 = 9, it returns 8, and the resize drops the NUL.
std::string base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

}  // namespace

Transport::ProxySettings Transport::loadProxySettings() {
  ProxySettings settings;
  auto parseProxy = [](const std::string& text,
                       const char* variable) -> errors::Result<std::optional<Proxy>> {
    if (text.empty()) return std::optional<Proxy>();
    // Without a scheme ("proxy.example:3128") the address is an http proxy's.
    std::string withScheme = "http://" + text;
    // "proxy.example:3128" parses as a URI with scheme "proxy.example" and no host, so an empty
    // host also leads to the second try. The result is a view into the parsed text, which must
    // outlive it.
    auto url = boost::urls::parse_uri(text);
    if (!url || url->host().empty()) url = boost::urls::parse_uri(withScheme);
    // The text is left out of the error: it may hold credentials.
    if (!url || url->host().empty()) {
      return errors::Error(std::string("invalid proxy address in ") + variable);
    }
    Proxy proxy;
    proxy.scheme = ToLower(url->scheme());
    if (proxy.scheme != "http") {
      return errors::Error("unsupported proxy scheme \"" + std::string(url->scheme()) + "\"");
    }
    proxy.host = StripBrackets(url->host());
    proxy.port = url->has_port() ? std::string(url->port()) : "80";
    if (url->has_userinfo()) {
      // user() and password() are percent-decoded: "p%40ss" in the URL is encoded here as "p@ss".
      proxy.authorization = "Basic " + base64(url->user() + ":" + url->password());
    }
    proxy.url = text;
    return std::optional<Proxy>(std::move(proxy));
  };
  auto load = [&](const char* upper, const char* lower, std::optional<Proxy>& proxy,
                  errors::Error& error) {
    // Errors name the upper-case variable even when the lower-case one held the text.
    auto parsed = parseProxy(platform::FirstEnv({upper, lower}), upper);
    if (parsed.ok()) {
      proxy = std::move(*parsed);
    } else {
      // The proxy stays unset here, so without this error a bad address would look like no proxy
      // at all.
      error = parsed.error();
    }
  };
  load("HTTP_PROXY", "http_proxy", settings.http, settings.httpError);
  load("HTTPS_PROXY", "https_proxy", settings.https, settings.httpsError);
  settings.noProxy = platform::FirstEnv({"NO_PROXY", "no_proxy"});
  return settings;
}

// Loopback hosts bypass the proxy whatever NO_PROXY says.
bool Transport::BypassesProxy(const std::string& host, const std::string& port) const {
  return IsLoopback(host) || NoProxyMatches(proxy_.noProxy, host, port);
}

asio::awaitable<errors::Error> Transport::connectThroughProxy(Connection& connection,
                                                              const Proxy& proxy) {
  Endpoint to = *Normalize(connection.target_);
  std::string authority = JoinHostPort(to.host, to.port);
  beast::tcp_stream& stream = connection.stream_.tcp_;

  // CONNECT names its target as host and port, such as "example.com:443", not as a URL or path; 11
  // means HTTP/1.1.
  http::request<http::empty_body> request(http::verb::connect, authority, 11);
  request.set(http::field::host, authority);
  // The credentials go to the proxy in this request only, ahead of anything sent through the
  // tunnel.
  if (!proxy.authorization.empty())
    request.set(http::field::proxy_authorization, proxy.authorization);
  // One deadline spans both the request and the answer, and starts afresh after the time spent
  // dialing.
  stream.expires_after(options_.connectTimeout);
  auto [writeError, written] = co_await http::async_write(stream, request, kNothrow);
  (void)written;
  if (writeError) co_return errors::Error("proxyconnect tcp: " + Describe(writeError));

  beast::flat_buffer buffer;
  AnswerParser<http::empty_body> parser;
  parser.skip(true);  // a CONNECT answer has no body; the tunnel follows
  auto [readError, read] = co_await http::async_read_header(stream, buffer, parser, kNothrow);
  (void)read;
  stream.expires_never();
  if (readError) {
    // Named by address only: the configured URL may hold credentials.
    co_return errors::Error("proxyconnect tcp: reading CONNECT answer from " +
                            JoinHostPort(proxy.host, proxy.port) + ": " + Describe(readError));
  }
  const auto& answer = parser.get();
  // Any 2xx status opens the tunnel; others, such as 407, are reported with their status and
  // reason.
  if (answer.result_int() < 200 || answer.result_int() > 299) {
    co_return errors::Error("proxy refused CONNECT to " + authority + ": " +
                            std::to_string(answer.result_int()) + " " +
                            std::string(answer.reason()));
  }
  // The read may take in more than the header. In TLS the client speaks first, so nothing should
  // follow yet, and bytes left in this local buffer would be lost to the handshake, which reads
  // from the socket.
  if (buffer.size() != 0) {
    co_return errors::Error("proxyconnect tcp: proxy sent data before the tunnel was used");
  }
  co_return errors::Error();
}

}  // namespace vantorel::backend
