#pragma once

#include <boost/asio/awaitable.hpp>

#include "packages/client/backend/transport.hpp"
#include "packages/client/server/exchange.hpp"

namespace vantorel::proxy::forwarding {

// Copies bytes both ways between the client and the backend until either
// side ends. One direction runs alongside; when either ends, closing both
// sockets ends the other, and the spawned one is waited for before the
// frame goes away.
boost::asio::awaitable<void> Tunnel(server::TunnelStream& client, backend::Connection& backend);

}  // namespace vantorel::proxy::forwarding
