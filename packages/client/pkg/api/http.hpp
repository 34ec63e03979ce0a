#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/client/errors/errors.hpp"
#include "packages/client/pkg/api/status_text.hpp"

namespace vantorel::api {

class CookieJar;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Limits of one HttpClient. The defaults are the agent's; tests shorten them.
struct HttpOptions {
  std::chrono::milliseconds ConnectTimeout{30'000};
  // From the end of the TCP connect to the end of the TLS handshake (and of a
  // proxy tunnel's set-up).
  std::chrono::milliseconds TlsHandshakeTimeout{10'000};
  // The whole exchange, redirects included, from the first byte sent to the
  // last byte of the final reply read.
  std::chrono::milliseconds ExchangeTimeout{60'000};
  // Idle connections older than this are closed rather than reused.
  std::chrono::milliseconds IdleConnectionTimeout{90'000};
};

// The kind (errors::Error::Is) of the error of an exchange that ran into one
// of its time limits: the connect, the TLS handshake or the whole exchange. A
// peer that answered, however badly, or refused at once gives other errors.
const errors::Error& TimedOut();

// The final reply of an exchange.
struct Reply {
  int Status = 0;
  // The status line after the protocol version: "404 Not Found" as the
  // server sent it over HTTP/1.x, code and standard phrase over HTTP/2.
  std::string StatusText;
  Headers HeaderFields;  // in arrival order
  std::string Body;      // decompressed when it came gzip-encoded
  // The first header named `name`, compared without regard to case.
  std::optional<std::string> Header(std::string_view name) const;
};

// HTTP(S) exchanges over libcurl: HTTP/2 or HTTP/1.1 by ALPN, certificates
// verified against the system's trust store (or the file named by
// SSL_CERT_FILE), TLS 1.2 or newer, redirects followed in a chain of at most
// 10 requests (never from https to http), gzip decoded, an in-memory cookie
// store of its own, proxies from HTTPS_PROXY, HTTP_PROXY and NO_PROXY as they
// were when the client was made. Idle connections are kept for reuse. Any
// number of tasks may call Do at once.
class HttpClient {
 public:
  // `defaultHeaders` (the client's credentials) go before the per-call
  // headers on every request to the first request's origin (scheme, host and
  // port); once a redirect leaves that origin, the rest of the chain goes
  // without them.
  explicit HttpClient(Headers defaultHeaders = {}, HttpOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and follows its redirects. GET and HEAD carry no body;
  // any other method sends `body` with its Content-Length ("0" when empty)
  // and no Content-Type unless `headers` gives one. Every failure before a
  // final reply (including too many redirects and the exchange time limit)
  // is an error naming the method, the URL and the cause; a reply of any
  // status is a Reply.
  errors::Result<Reply> Do(std::string_view method, const std::string& url,
                           const Headers& headers = {}, const std::string& body = {});

 private:
  class Connections;
  Headers defaultHeaders_;
  HttpOptions options_;
  std::string httpsProxy_, httpProxy_, noProxy_;  // from the environment
  std::string caFile_, caDir_;                    // SSL_CERT_FILE, SSL_CERT_DIR
  std::unique_ptr<Connections> connections_;
  std::unique_ptr<CookieJar> cookies_;
};

// True when a reply's body is to be decoded as JSON: a 2xx status other than
// 204, and a Content-Type naming "application/" or "text/" followed
// somewhere by "json", ignoring case.
bool IsJsonReply(const Reply& reply);

}  // namespace vantorel::api
