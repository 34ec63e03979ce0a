#pragma once

// What the parts of the forwarding share: the body buffer's size, the backend
// connection in use and the lease that hands it back, and the 502 answer.

#include <boost/beast/http/field.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "packages/client/backend/exchange.hpp"
#include "packages/client/backend/transport.hpp"
#include "packages/client/errors/url_mask.hpp"
#include "packages/client/logging/logging.hpp"
#include "packages/client/server/exchange.hpp"

namespace vantorel::proxy::forwarding {

// Bodies move through a buffer of this size per direction.
constexpr std::size_t kPiece = 32 * 1024;

// Logs the failure and tells whether a 502 can still be sent (else the
// answer is cut off).
inline bool LogBadGateway(server::Exchange& exchange, const std::string& cause) {
  // A URL in the cause keeps its password out of the log.
  logging::Print("http: proxy error: " + errors::MaskUrlPasswords(cause));
  if (!exchange.HeadWritten()) return true;
  exchange.Abort();
  return false;
}

// Answers 502 with an empty body (or cuts the answer off when its head is
// out). Written in place: a helper coroutine for it is miscompiled here.
#define BAD_GATEWAY(exchange, cause)                                                  \
  if (::vantorel::proxy::forwarding::LogBadGateway(exchange, cause)) {                \
    ::boost::system::error_code badGatewayError =                                     \
        co_await (exchange).WriteHead(502, ::vantorel::server::BodyMode::kLength, 0); \
    if (!badGatewayError) co_await (exchange).Finish();                               \
  }

// The backend connection and exchange in use, visible to the task watching the client.
struct Exchanging {
  backend::Connection* connection = nullptr;
  backend::Exchange* exchange = nullptr;
  bool clientGone = false;
};

// Hands the connection back to the transport when the exchange is over.
class Lease {
 public:
  Lease(backend::Transport& transport, std::unique_ptr<backend::Connection> connection,
        Exchanging& exchanging)
      : transport_(transport), connection_(std::move(connection)), exchanging_(exchanging) {
    exchanging_.connection = connection_.get();
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { Release(false); }

  backend::Connection& operator*() { return *connection_; }
  backend::Connection* operator->() { return connection_.get(); }
  std::unique_ptr<backend::Connection> Take() {
    exchanging_.connection = nullptr;
    exchanging_.exchange = nullptr;
    return std::move(connection_);
  }
  void Release(bool reusable) {
    if (!connection_) return;
    exchanging_.connection = nullptr;
    exchanging_.exchange = nullptr;
    transport_.Release(std::move(connection_), reusable);
  }

 private:
  backend::Transport& transport_;
  std::unique_ptr<backend::Connection> connection_;
  Exchanging& exchanging_;
};

}  // namespace vantorel::proxy::forwarding
