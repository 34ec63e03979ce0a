#pragma once

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorel::testing {

// A request that libcurl makes as an ordinary client of a server under test. The target goes out
// as written (no "/../" folding), and never through a proxy. Every member has a default
// initializer, so that designated initializers may leave any of them out.
struct CurlRequest {
  std::string url{};
  // Empty: GET, or POST when there is a body. Otherwise sent as the method; "HEAD" also tells
  // libcurl to expect no body.
  std::string method{};
  std::vector<std::string> headers{};  // "Name: value" lines
  // Sent with its length (or in chunks when a header asks for that).
  std::optional<std::string> body{};
  // The only authority trusted, a PEM file; empty: libcurl's default trust.
  std::string caFile{};
  // One of libcurl's CURL_HTTP_VERSION_... (NONE: its default).
  long httpVersion = CURL_HTTP_VERSION_NONE;
  // Also accepts TLS 1.1, with the weak ciphers it needs.
  bool allowTls11 = false;
  std::chrono::seconds timeout{20};
  // Called with the body so far whenever a piece of it arrives.
  std::function<void(const std::string&)> onData{};
};

// What came back.
struct CurlAnswer {
  CURLcode result = CURLE_OK;
  long status = 0;       // of the final answer; 0 unless the transfer completed
  long httpVersion = 0;  // CURL_HTTP_VERSION_... the answer came in
  long localPort = 0;    // of the connection it came on
  // The final answer's header fields, then its trailers, in arrival order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // All values of a header field, by name without regard to case.
  std::vector<std::string> All(std::string_view name) const;
  // The first of them.
  std::optional<std::string> Get(std::string_view name) const;
};

// One transfer to its end.
CurlAnswer CurlFetch(CurlRequest request);

// The transfers at once, on one connection per host: HTTP/2 ones multiplexed over it. The answers
// are in the order of the requests.
std::vector<CurlAnswer> CurlFetchAll(std::vector<CurlRequest> requests);

}  // namespace vantorel::testing
