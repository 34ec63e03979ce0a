#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "packages/client/backend/transport.hpp"
#include "packages/client/errors/errors.hpp"
#include "packages/client/pkg/types/types.hpp"
#include "packages/client/server/exchange.hpp"

namespace vantorel::proxy {

// The forwarding of one run to its target URL: the director that rewrites
// each request for the backend, and the exchange with the backend over
// HTTP/1.1, or HTTP/2 where an https backend offers it (streamed bodies,
// upgrades, interim answers, trailers, gzip).
// Immutable after construction and shared by every event loop; the backend
// connections come from the calling loop's transport.
class ReverseProxy {
 public:
  explicit ReverseProxy(boost::urls::url target);

  const boost::urls::url& Target() const { return target_; }

  // The request target the backend receives for a client's request target:
  // the joined and escaped path, then the client's query as received.
  std::string OutgoingTarget(std::string_view requestTarget) const;
  // The Host header (and URL authority) the backend receives.
  const std::string& OutgoingHost() const { return host_; }

  // Forwards the exchange to the backend and relays the answer; answers 502
  // itself when the backend cannot be reached or fails before its answer.
  boost::asio::awaitable<void> Forward(server::Exchange& exchange,
                                       backend::Transport& transport) const;

 private:
  boost::urls::url target_;
  std::string path_;  // the target's path, decoded
  std::string host_;
  backend::Target backend_;
  errors::Error unusable_;  // why requests cannot go to this target, if so
};

// Parses the run's target URL and builds its forwarding; logs "Created
// reverse proxy".
errors::Result<std::shared_ptr<const ReverseProxy>> setup(const types::RemoteConfig& remoteConfig);

// The handler of a run: logs each request, checks its Host against
// `serverName` and forwards the matching ones through `proxy`, each event
// loop with a backend transport of its own.
server::HandlerFactory requestHandler(std::string serverName,
                                      std::shared_ptr<const ReverseProxy> proxy);

// Joins two paths with exactly one slash between them.
std::string singleJoiningSlash(std::string_view a, std::string_view b);

// True when the texts are equal under Unicode simple case folding. Folding
// covers ASCII, Latin-1 Supplement, Latin Extended-A, Greek and Coptic,
// Cyrillic (U+0400-U+052F) and the letter-like signs Kelvin, Angstrom, Ohm
// and capital sharp s; other characters compare exactly.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace vantorel::proxy
