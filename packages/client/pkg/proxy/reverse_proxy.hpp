#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/url/url.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "packages/client/backend/transport.hpp"
#include "packages/client/errors/errors.hpp"
#include "packages/client/pkg/types/types.hpp"
#include "packages/client/server/exchange.hpp"

namespace vantorel::proxy {

// The forms of a request target: "/path?query", "scheme://authority/path?query",
// "host:port" (CONNECT only) and "*" (OPTIONS only).
enum class TargetForm { kOrigin, kAbsolute, kAuthority, kAsterisk };

// A request target split by its form; the views point into the target.
struct RequestTarget {
  TargetForm form = TargetForm::kOrigin;
  // Of the absolute and authority forms: host and port as written. Where a
  // target has one, it names the request's host in place of the Host header.
  std::string_view authority;
  // Of the origin and absolute forms: the path as received (escaped; empty
  // for an absolute target without one) and the query, if any.
  std::string_view path;
  std::optional<std::string_view> query;
};

// Splits `target` by its form; nullopt when it has none of the forms, or one
// that `method` does not use (an authority with user information, or without
// a host, counts as none).
std::optional<RequestTarget> ParseRequestTarget(boost::beast::http::verb method,
                                                std::string_view target);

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
  // the joined and escaped path, then the client's query as received; an
  // authority or "*" goes on unchanged.
  std::string OutgoingTarget(const RequestTarget& requestTarget) const;
  // The Host header (and URL authority) the backend receives.
  const std::string& OutgoingHost() const { return host_; }

  // Forwards the exchange, whose target the caller has parsed into
  // `requestTarget`, to the backend and relays the answer; answers 502 itself
  // when the backend cannot be reached or fails before its answer.
  boost::asio::awaitable<void> Forward(server::Exchange& exchange,
                                       const RequestTarget& requestTarget,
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

// True when the texts, read as UTF-8, are equal under Unicode simple case
// folding; bytes that are not UTF-8 read as U+FFFD each.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace vantorel::proxy
