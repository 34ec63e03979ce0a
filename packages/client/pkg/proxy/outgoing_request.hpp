#pragma once

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/message.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "packages/client/backend/exchange.hpp"
#include "packages/client/pkg/proxy/header_rules.hpp"
#include "packages/client/pkg/proxy/reverse_proxy.hpp"

namespace vantorel::proxy {

// The client's request as the forwarding reads it: its head, and whether and how long a body
// follows (as the server's Exchange tells them).
struct ClientRequest {
  const boost::beast::http::request_header<>& head;
  bool hasBody = false;
  std::optional<std::uint64_t> contentLength;
};

// Where a request goes: the form of the client's target, the target the backend receives
// (ReverseProxy::OutgoingTarget), and the backend URL's scheme and host, which the backend
// receives as the Host field.
struct Destination {
  TargetForm form = TargetForm::kOrigin;
  std::string target;
  std::string_view scheme;
  std::string_view authority;
};

// The request the backend receives for a client's request, made once for every attempt at the
// exchange. The head carries Host, the client's end-to-end fields in their order, then the
// proxy's own ("Te: trailers" when the client accepts trailers, "Connection: Upgrade" and
// "Upgrade" for a protocol switch, and "X-Forwarded-For": the client's earlier values folded
// into one, ", "-joined, with `clientIp` last); the client's Host, Content-Length and hop-by-hop
// fields are left out, and the exchange adds the framing (and, through an HTTP proxy, the
// absolute form and the proxy's credentials). The head's views point into the client's head,
// which must outlive this object, and into this object, which is therefore neither copied nor
// moved. Pure: it reads nothing but its arguments.
struct OutgoingRequest {
  OutgoingRequest(const ClientRequest& client, Destination to, std::string_view clientIp);
  OutgoingRequest(const OutgoingRequest&) = delete;
  OutgoingRequest& operator=(const OutgoingRequest&) = delete;

  backend::RequestHead head;
  TargetForm form = TargetForm::kOrigin;
  bool hasBody = false;
  bool chunked = false;
  bool expectContinue = false;
  bool isHead = false;
  // Without a body and idempotent: may be sent again when a reused connection fails.
  bool replayable = false;
  std::optional<std::uint64_t> length;
  // The "Upgrade" value when "Connection" asks for a protocol switch, else empty; not checked
  // here (IsProtocolList tells whether it may go on).
  std::string upgradeType;

 private:
  std::string target_;
  std::string forwardedFor_;
  std::string declaredTrailers_;
};

// Fields a trailer section does not carry on the way on: hop-by-hop ones,
// framing and routing.
bool LeftOutOfTrailers(const HopByHop& hopByHop, boost::beast::http::field field,
                       std::string_view name);

}  // namespace vantorel::proxy
