#pragma once

#include <boost/asio/awaitable.hpp>

#include "packages/client/server/tls_connection.hpp"

namespace vantorel::server {

// Serves HTTP/1.1 requests on a connection whose TLS handshake is done, one
// after the other, until the client or the shutdown ends the connection.
asio::awaitable<void> ServeRequests(Connection& conn);

}  // namespace vantorel::server
