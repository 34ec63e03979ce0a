#include <boost/asio/awaitable.hpp>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "packages/client/backend/exchange.hpp"
#include "packages/client/pkg/proxy/forwarding.hpp"
#include "packages/client/pkg/proxy/header_rules.hpp"
#include "packages/client/pkg/proxy/outgoing_request.hpp"
#include "packages/client/pkg/proxy/reverse_proxy.hpp"
#include "packages/client/pkg/proxy/round_trip.hpp"
#include "packages/client/pkg/proxy/tunnel.hpp"

namespace vantorel::proxy {
namespace {

namespace asio = boost::asio;
using forwarding::Lease;
using forwarding::RoundTrip;
using server::Exchange;

// What the attempts at one exchange share.
struct ForwardState {
  Exchange& exchange;
  backend::Transport& transport;
  const backend::Target& target;
  const OutgoingRequest& request;
  forwarding::Exchanging exchanging;
  std::unique_ptr<backend::Connection> tunnelConnection;
};

asio::awaitable<RoundTrip::Outcome> attempt(ForwardState* state, bool mayRetry) {
  // A protocol switch or a CONNECT needs an HTTP/1.1 connection of its own; anything else may
  // share an HTTP/2 connection with other requests.
  bool connect = state->request.form == TargetForm::kAuthority;
  auto acquired = co_await state->transport.Acquire(state->target,
                                                    connect || !state->request.upgradeType.empty());
  if (!acquired.ok()) {
    std::string cause =
        state->exchanging.clientGone ? "context canceled" : acquired.error().Message();
    BAD_GATEWAY(state->exchange, cause);
    co_return RoundTrip::Outcome::kDone;
  }
  Lease lease(state->transport, std::move(acquired.value()), state->exchanging);
  if (connect && lease->ViaHttpProxy()) {
    // The HTTP proxy would take the authority for where to open a tunnel to.
    BAD_GATEWAY(state->exchange, "CONNECT cannot be forwarded through an HTTP proxy");
    co_return RoundTrip::Outcome::kDone;
  }
  RoundTrip trip(state->exchange, state->request, lease, mayRetry, state->exchanging);
  auto outcome = co_await trip.Run();
  // An upgraded connection leaves the pool for good: it becomes the tunnel.
  if (outcome == RoundTrip::Outcome::kUpgraded) state->tunnelConnection = lease.Take();
  co_return outcome;
}

}  // namespace

asio::awaitable<void> ReverseProxy::Forward(Exchange& exchange, const RequestTarget& requestTarget,
                                            backend::Transport& transport) const {
  if (unusable_) {
    BAD_GATEWAY(exchange, unusable_.Message());
    co_return;
  }
  const auto& in = exchange.Request();

  OutgoingRequest request(
      ClientRequest{in, exchange.RequestHasBody(), exchange.RequestContentLength()},
      Destination{requestTarget.form, OutgoingTarget(requestTarget), target_.scheme(), host_},
      exchange.RemoteIp());
  if (!IsProtocolList(request.upgradeType)) {
    co_await AnswerBadRequest(exchange, "invalid Upgrade header");
    co_return;
  }

  ForwardState state{exchange, transport, backend_, request, {}, {}};
  exchange.WatchClient([&state] {
    // Ends the exchange waiting on the backend.
    state.exchanging.clientGone = true;
    if (state.exchanging.exchange != nullptr) {
      state.exchanging.exchange->Cancel();
    } else if (state.exchanging.connection != nullptr) {
      state.exchanging.connection->GetStream().Close();
    }
  });
  std::exception_ptr fault;
  try {
    // A reused connection the backend had already closed gets one retry.
    if (co_await attempt(&state, true) == RoundTrip::Outcome::kRetry) {
      co_await attempt(&state, false);
    }
  } catch (...) {
    fault = std::current_exception();
  }
  // The watcher points at `state`: the watch ends before `state` does, on every way out.
  co_await exchange.StopWatching();
  if (fault) std::rethrow_exception(fault);
  if (state.tunnelConnection) {
    if (server::TunnelStream* client = exchange.Tunnel()) {
      co_await forwarding::Tunnel(*client, *state.tunnelConnection);
    }
    transport.Release(std::move(state.tunnelConnection), false);
  }
}

}  // namespace vantorel::proxy
