/*
 * Brings a new Connection's stream to the point where requests can be sent: a TCP connection is
 * made to one of the host's addresses, and for TLS a verified session is then set up over that
 * same socket. The handshake therefore needs a stream that is already connected, and a TLS context
 * that setUpTls has prepared. Both steps put a deadline on the TCP layer while they wait and clear
 * it on success. Failures come back as an Error with text, success as an empty Error.
 */
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>
#include <string>
#include <vector>

#include "packages/client/backend/addresses.hpp"
#include "packages/client/backend/system_roots.hpp"
#include "packages/client/backend/transport.hpp"
#include "packages/client/backend/transport_internal.hpp"
#include "packages/client/coro/nothrow.hpp"
#include "packages/client/platform/sockets.hpp"

namespace vantorel::backend {
namespace {

using tcp = asio::ip::tcp;
using coro::kNothrow;
using transport_internal::Describe;
using transport_internal::Endpoint;
using transport_internal::Normalize;
// Idle time before the first keep-alive probe on a backend connection, and
// between probes: a dead peer or a dropped NAT entry is noticed in minutes.
constexpr std::chrono::seconds kKeepAlivePeriod{30};

}  // namespace

// An SSL object copies its context's settings when it is created, so these must be in place before
// the first handshake; later changes do not reach existing connections.
void Transport::setUpTls() {
  SSL_CTX* ctx = tls_.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Honours SSL_CERT_FILE and SSL_CERT_DIR when they are set.
  SSL_CTX_set_default_verify_paths(ctx);
  VerifyWithSystemTrust(ctx);
  // Without SSL_VERIFY_PEER a client handshake would succeed even with a certificate that fails
  // verification.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // ALPN wire format: each name follows a byte with its length, 12 bytes in all, the preferred
  // protocol first.
  static constexpr unsigned char kAlpn[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof(kAlpn));
}

// One deadline covers the lookup and all the addresses: with 30 s allowed, a first address that
// fails after 20 s leaves 10 s for the rest.
asio::awaitable<errors::Error> Transport::dial(Connection& connection, const std::string& host,
                                               const std::string& port) {
  auto deadline = std::chrono::steady_clock::now() + options_.connectTimeout;
  // A numeric address and port need no lookup: the endpoint is made in place, sparing the
  // resolver (and the round trip through its own thread) on every new connection.
  std::vector<tcp::endpoint> endpoints;
  beast::error_code notNumeric;
  asio::ip::address numeric = asio::ip::make_address(host, notNumeric);
  unsigned portNumber = 0;
  auto [portEnd, portError] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
  // The whole port text must be consumed: "80x" parses as 80 but stops early, so it goes to the
  // resolver, as does 65536.
  if (!notNumeric && portError == std::errc() && portEnd == port.data() + port.size() &&
      portNumber <= 65535) {
    endpoints.emplace_back(numeric, static_cast<unsigned short>(portNumber));
  } else {
    tcp::resolver resolver(executor_);
    auto [resolveError, results] = co_await resolver.async_resolve(host, port, kNothrow);
    if (resolveError) {
      co_return errors::Error("dial tcp: lookup " + host + ": " + Describe(resolveError));
    }
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  beast::tcp_stream& stream = connection.stream_.tcp_;
  // The first failure is the one reported; those of later addresses are dropped.
  errors::Error first;
  for (const tcp::endpoint& endpoint : endpoints) {
    std::string address =
        JoinHostPort(endpoint.address().to_string(), std::to_string(endpoint.port()));
    if (std::chrono::steady_clock::now() >= deadline) {
      if (!first) first = errors::Error("dial tcp " + address + ": i/o timeout");
      break;
    }
    stream.expires_at(deadline);
    auto [ec] = co_await stream.async_connect(endpoint, kNothrow);
    if (ec) {
      if (!first) first = errors::Error("dial tcp " + address + ": connect: " + Describe(ec));
      // Closing lets the next attempt open a new socket, which may be of the other address family.
      stream.close();
      continue;
    }
    // A deadline left in place would also cut off later operations on the TCP layer.
    stream.expires_never();
    auto& socket = stream.socket();
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Best effort: a connection without keep-alive still works.
    (void)platform::EnableKeepAlive(socket.native_handle(), kKeepAlivePeriod, kKeepAlivePeriod);
    co_return errors::Error();
  }
  // Every failed attempt sets `first`, so it is still empty here only when the lookup gave no
  // addresses.
  if (!first) first = errors::Error("dial tcp: lookup " + host + ": no addresses");
  co_return first;
}

asio::awaitable<errors::Error> Transport::handshake(Connection& connection, bool http1Only) {
  // Dereferenced unchecked: the target must be one that Normalize accepts.
  Endpoint to = *Normalize(connection.target_);
  std::string authority = JoinHostPort(to.host, to.port);
  Stream& stream = connection.stream_;
  stream.tls_.emplace(stream.tcp_, tls_);
  SSL* ssl = stream.tls_->native_handle();
  if (http1Only) {
    // Replaces the context's list for this connection alone, so the backend is not offered h2.
    static constexpr unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_set_alpn_protos(ssl, kHttp11, sizeof(kHttp11));
  }
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // SNI carries only DNS names, so an IP address is just checked against the certificate's IP
  // entries.
  if (ParseIp(to.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, to.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, to.host.c_str());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // Chain verification alone would accept a valid certificate issued for another host.
    SSL_set1_host(ssl, to.host.c_str());
  }
  stream.tcp_.expires_after(options_.tlsHandshakeTimeout);
  auto [ec] = co_await stream.tls_->async_handshake(asio::ssl::stream_base::client, kNothrow);
  stream.tcp_.expires_never();
  if (ec) {
    std::string prefix = "tls handshake with " + authority + ": ";
    // The verification result says why a certificate was rejected, which `ec` does not, so it is
    // looked at first.
    long verify = SSL_get_verify_result(ssl);
    if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH) {
      co_return errors::Error(
          prefix + "failed to verify certificate: certificate is not valid for " + to.host);
    }
    if (verify != X509_V_OK) {
      co_return errors::Error(
          prefix + "failed to verify certificate: " + X509_verify_cert_error_string(verify));
    }
    if (ec == beast::error::timeout) co_return errors::Error(prefix + "timeout");
    co_return errors::Error(prefix + Describe(ec));
  }
  const unsigned char* alpn = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &length);
  // The name is not NUL-terminated and belongs to `ssl`, hence the copy by length.
  if (alpn != nullptr) connection.alpn_.assign(reinterpret_cast<const char*>(alpn), length);
  co_return errors::Error();
}

}  // namespace vantorel::backend
