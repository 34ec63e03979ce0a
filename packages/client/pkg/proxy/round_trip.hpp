#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <optional>

#include "packages/client/backend/exchange.hpp"
#include "packages/client/pkg/proxy/forwarding.hpp"
#include "packages/client/pkg/proxy/outgoing_request.hpp"
#include "packages/client/server/exchange.hpp"

namespace vantorel::proxy::forwarding {

namespace asio = boost::asio;
using boost::system::error_code;
using server::Exchange;

// One attempt at the exchange with the backend over `lease`, from writing the
// request to the end of the answer. Tells whether it failed in a way that may
// be tried again on a new connection.
class RoundTrip {
 public:
  RoundTrip(Exchange& exchange, const OutgoingRequest& request, Lease& lease, bool mayRetry,
            Exchanging& exchanging);
  ~RoundTrip() { exchanging_.exchange = nullptr; }
  RoundTrip(const RoundTrip&) = delete;
  RoundTrip& operator=(const RoundTrip&) = delete;

  enum class Outcome { kDone, kRetry, kUpgraded };

  asio::awaitable<Outcome> Run();

  // After kUpgraded: bytes of the backend that followed its 101 head stay in
  // the connection's buffer.

 private:
  // Reads heads until the final one, relaying interim answers.
  asio::awaitable<std::optional<Outcome>> readFinalHead();

  // Streams the client's body to the backend, each piece as the client side hands it over, after
  // the head when it is still pending (it goes with the first piece). The buffer is held only
  // while the body moves, and is no larger than a body of declared length.
  asio::awaitable<error_code> writeBody(bool headPending);

  // The body could not be moved: a broken client body ends the exchange; a
  // backend that stopped reading may still have answered.
  asio::awaitable<Outcome> bodyFailed(error_code ec);

  asio::awaitable<Outcome> failBeforeAnswer(error_code ec, bool nothingWritten);

  asio::awaitable<Outcome> relay();

  asio::awaitable<Outcome> switchProtocols();

  Exchange& exchange_;
  const OutgoingRequest& request_;
  Lease& lease_;
  bool mayRetry_;
  Exchanging& exchanging_;
  std::shared_ptr<backend::Exchange> backend_;
  bool haveHead_ = false;
  bool clientBodyFailed_ = false;
};

}  // namespace vantorel::proxy::forwarding
