#pragma once

// The state an HttpClient keeps per easy handle, shared by the exchange
// (http.cpp) and the pool of handles (connection_pool.cpp).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "packages/client/pkg/api/http.hpp"

namespace vantorel::api {

// What one request collects while curl runs it.
struct Transfer {
  std::string statusLine;
  Headers headers;
  std::string body;
  std::chrono::milliseconds handshakeLimit{0};
  bool connected = false;  // connection (and TLS) ready, request about to go
  std::optional<std::chrono::steady_clock::time_point> handshakeStarted;
  bool handshakeTimedOut = false;
};

// Takes one line of a reply head as libcurl hands it over, line end included: a status line starts
// a new reply (an interim 1xx or the final one), a field line adds a field to it.
void AddHeadLine(Transfer& transfer, std::string_view received);

// Per easy handle: the request it runs now. TLS connections of the handle
// point at it, so it lives as long as the handle and its connections.
struct HandleState {
  Transfer* current = nullptr;
};

}  // namespace vantorel::api
