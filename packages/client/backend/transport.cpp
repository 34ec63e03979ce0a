#include "packages/client/backend/transport.hpp"

#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "packages/client/backend/addresses.hpp"
#include "packages/client/backend/answer_parser.hpp"
#include "packages/client/backend/http2.hpp"
#include "packages/client/backend/system_roots.hpp"
#include "packages/client/http/ascii.hpp"
#include "packages/client/platform/environment.hpp"
#include "packages/client/platform/sockets.hpp"

namespace vantorel::backend {
namespace {

namespace http = beast::http;
using tcp = asio::ip::tcp;
constexpr auto kNothrow = asio::as_tuple(asio::use_awaitable);
// Idle time before the first keep-alive probe on a backend connection, and
// between probes: a dead peer or a dropped NAT entry is noticed in minutes.
constexpr std::chrono::seconds kKeepAlivePeriod{30};

// System messages start upper case ("Connection refused"); error texts here are lower case.
std::string describe(const beast::error_code& ec) {
  if (ec == beast::error::timeout) return "i/o timeout";
  std::string text = ec.message();
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = vantorel::http::AsciiLower(text[0]);
  }
  return text;
}

std::string defaultPort(const std::string& scheme) { return scheme == "https" ? "443" : "80"; }

bool validPort(const std::string& port) {
  if (port.empty() || port.size() > 5) return false;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  return std::stoi(port) <= 65535;
}

std::string base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// A target after defaults are applied: lower-case scheme, host without brackets, numeric port.
struct Endpoint {
  std::string scheme;
  std::string host;
  std::string port;
};

errors::Result<Endpoint> normalize(const Target& target) {
  Endpoint out{ToLower(target.scheme), StripBrackets(target.host), target.port};
  if (out.scheme != "http" && out.scheme != "https") {
    return errors::Error("unsupported protocol scheme \"" + target.scheme + "\"");
  }
  if (out.host.empty()) return errors::Error("no host in request URL");
  if (out.port.empty()) out.port = defaultPort(out.scheme);
  if (!validPort(out.port)) return errors::Error("invalid port \"" + target.port + "\"");
  return out;
}

// True when the peer closed an idle connection or sent something nobody asked for: either way it
// cannot carry the next exchange.
bool unusable(Connection& connection) {
  auto& socket = connection.stream().Tcp().socket();
  if (!socket.is_open()) return true;
#ifdef _WIN32
  // Winsock has no per-call non-blocking read: readable (data, end or error) means unusable.
  WSAPOLLFD poll{socket.native_handle(), POLLRDNORM, 0};
  return ::WSAPoll(&poll, 1, 0) != 0;
#else
  char byte;
  ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  return true;
#endif
}

// Idle connections of every Transport of the process.
std::atomic<std::size_t> processIdleTotal{0};

}  // namespace

Transport::Transport(asio::any_io_executor executor) : Transport(std::move(executor), Options{}) {}

Transport::Transport(asio::any_io_executor executor, Options options)
    : executor_(executor),
      options_(options),
      clock_(options.clock != nullptr ? *options.clock : runtime::SystemClock()),
      tls_(asio::ssl::context::tls_client),
      idleTotal_(options.idleTotal != nullptr ? *options.idleTotal : processIdleTotal),
      sweepTimer_(executor),
      self_(std::make_shared<Transport*>(this)) {
  SSL_CTX* ctx = tls_.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Honours SSL_CERT_FILE and SSL_CERT_DIR when they are set.
  SSL_CTX_set_default_verify_paths(ctx);
  VerifyWithSystemTrust(ctx);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  static constexpr unsigned char kAlpn[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof(kAlpn));

  auto parseProxy = [](const std::string& text,
                       const char* variable) -> errors::Result<std::optional<Proxy>> {
    if (text.empty()) return std::optional<Proxy>();
    // Without a scheme ("proxy.example:3128") the address is an http proxy's.
    std::string withScheme = "http://" + text;
    auto url = boost::urls::parse_uri(text);
    if (!url || url->host().empty()) url = boost::urls::parse_uri(withScheme);
    // The text is left out of the error: it may hold credentials.
    if (!url || url->host().empty()) {
      return errors::Error(std::string("invalid proxy address in ") + variable);
    }
    Proxy proxy;
    proxy.scheme = ToLower(url->scheme());
    if (proxy.scheme != "http") {
      return errors::Error("unsupported proxy scheme \"" + std::string(url->scheme()) + "\"");
    }
    proxy.host = StripBrackets(url->host());
    proxy.port = url->has_port() ? std::string(url->port()) : "80";
    if (url->has_userinfo()) {
      proxy.authorization = "Basic " + base64(url->user() + ":" + url->password());
    }
    proxy.url = text;
    return std::optional<Proxy>(std::move(proxy));
  };
  auto load = [&](const char* upper, const char* lower, std::optional<Proxy>& proxy,
                  errors::Error& error) {
    auto parsed = parseProxy(platform::FirstEnv({upper, lower}), upper);
    if (parsed.ok()) {
      proxy = std::move(*parsed);
    } else {
      error = parsed.error();
    }
  };
  load("HTTP_PROXY", "http_proxy", proxy_.http, proxy_.httpError);
  load("HTTPS_PROXY", "https_proxy", proxy_.https, proxy_.httpsError);
  proxy_.noProxy = platform::FirstEnv({"NO_PROXY", "no_proxy"});
}

Transport::~Transport() {
  self_.reset();
  CloseIdle();
  for (auto& [key, list] : sessions_) {
    for (auto& session : list) session->Close();
  }
  sessions_.clear();
  countIdleSessions();
}

std::size_t Transport::IdleCount() const {
  std::size_t count = idleCount_;
  for (const auto& [key, list] : sessions_) {
    count += std::count_if(list.begin(), list.end(), [](const auto& s) { return s->Idle(); });
  }
  return count;
}

std::size_t Transport::Http2Count() const {
  std::size_t count = 0;
  for (const auto& [key, list] : sessions_) {
    count += std::count_if(list.begin(), list.end(), [](const auto& s) { return !s->Dead(); });
  }
  return count;
}

asio::awaitable<errors::Result<std::unique_ptr<Connection>>> Transport::Acquire(
    const Target& target, bool http1Only) {
  auto endpoint = normalize(target);
  if (!endpoint.ok()) co_return endpoint.error();
  const Endpoint& to = *endpoint;

  const Proxy* proxy = nullptr;
  bool direct = IsLoopback(to.host) || NoProxyMatches(proxy_.noProxy, to.host, to.port);
  if (!direct) {
    bool https = to.scheme == "https";
    const errors::Error& error = https ? proxy_.httpsError : proxy_.httpError;
    if (error) co_return errors::Error::Wrap("proxyconnect", error);
    const auto& configured = https ? proxy_.https : proxy_.http;
    if (configured) proxy = &*configured;
  }

  // The pool's key, built without temporaries: this runs for every request.
  std::string key;
  key.reserve(to.scheme.size() + to.host.size() + to.port.size() + 8);
  key += to.scheme;
  key += "://";
  key += JoinHostPort(to.host, to.port);
  vantorel::http::LowerInPlace(key);
  if (proxy != nullptr) key += " via " + proxy->url;
  bool http2 = to.scheme == "https" && !http1Only;
  if (http2) {
    for (;;) {
      if (auto stream = openStream(key)) co_return std::move(stream);
      auto dialing = dialing_.find(key);
      if (dialing == dialing_.end()) break;
      // Wait for the dial under way: it may bring a connection to share.
      std::shared_ptr<asio::steady_timer> done = dialing->second;
      co_await done->async_wait(kNothrow);
    }
  }
  if (auto idle = takeIdle(key)) co_return std::move(idle);

  // Until the backend is known to choose HTTP/1.1, one dial at a time: the others wait for it.
  struct DialTurn {
    Transport* transport = nullptr;
    std::string key;
    ~DialTurn() {
      if (transport == nullptr) return;
      auto it = transport->dialing_.find(key);
      if (it == transport->dialing_.end()) return;
      it->second->cancel();
      transport->dialing_.erase(it);
    }
  } turn;
  if (http2 && http1Backends_.count(key) == 0) {
    dialing_.emplace(key, std::make_shared<asio::steady_timer>(
                              executor_, asio::steady_timer::time_point::max()));
    turn.transport = this;
    turn.key = key;
  }

  if (turn.transport == nullptr) {
    // A request that finishes during this pass of the event loop may hand its connection over,
    // which spares a dial (and the pool closing a connection it has no room to keep).
    Waiter waiter{&key, nullptr};
    waiters_.push_back(&waiter);
    struct Unlist {
      std::weak_ptr<Transport*> transport;
      Waiter* waiter;
      ~Unlist() {
        if (auto self = transport.lock()) std::erase((**self).waiters_, waiter);
      }
    };
    {
      Unlist unlist{self_, &waiter};
      co_await asio::post(executor_, asio::use_awaitable);
    }
    if (waiter.connection) co_return std::move(waiter.connection);
  }

  std::unique_ptr<Connection> connection(new Connection(executor_));
  connection->target_ = target;
  connection->key_ = key;
  if (proxy != nullptr) {
    if (auto error = co_await dial(*connection, proxy->host, proxy->port)) {
      co_return errors::Error::Wrap("proxyconnect tcp", error);
    }
    if (to.scheme == "http") {
      connection->viaHttpProxy_ = true;
      connection->proxyAuthorization_ = proxy->authorization;
      co_return std::move(connection);
    }
    if (auto error = co_await connectThroughProxy(*connection, *proxy)) co_return error;
  } else if (auto error = co_await dial(*connection, to.host, to.port)) {
    co_return error;
  }
  if (to.scheme == "https") {
    if (auto error = co_await handshake(*connection, http1Only)) co_return error;
  }
  if (connection->alpn_ == "h2") {
    http1Backends_.erase(key);
    auto started = Http2Session::Start(std::move(connection), clock_,
                                       [weak = std::weak_ptr<Transport*>(self_)] {
                                         if (auto self = weak.lock()) (**self).sessionsChanged();
                                       });
    if (!started.ok()) co_return started.error();
    sessions_[key].push_back(*started);
    co_return (*started)->OpenStream();
  }
  if (http2) http1Backends_.insert(key);
  co_return std::move(connection);
}

std::unique_ptr<Connection> Transport::openStream(const std::string& key) {
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return nullptr;
  auto& list = it->second;
  std::erase_if(list, [](const std::shared_ptr<Http2Session>& s) { return s->Dead(); });
  auto now = clock_.Now();
  std::unique_ptr<Connection> stream;
  bool idleChanged = false;  // an idle connection was closed or took a stream
  for (auto& session : list) {
    bool idle = session->Idle();
    if (idle && now - session->IdleSince() >= options_.idleTimeout) {
      session->Close();
      idleChanged = true;
      continue;
    }
    if (!stream && session->HasCapacity()) {
      stream = session->OpenStream();
      idleChanged = idleChanged || idle;
    }
  }
  std::erase_if(list, [](const std::shared_ptr<Http2Session>& s) { return s->Dead(); });
  if (list.empty()) sessions_.erase(it);
  if (idleChanged) countIdleSessions();
  return stream;
}

void Transport::sessionsChanged() {
  // Each connection that became idle here may take the place of the oldest one of this Transport.
  for (std::ptrdiff_t added = pruneSessions(); added > 0 && overIdleLimit(); --added) {
    evictOldest();
  }
  scheduleSweep();
}

std::ptrdiff_t Transport::pruneSessions() {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    std::erase_if(it->second, [](const std::shared_ptr<Http2Session>& s) { return s->Dead(); });
    it = it->second.empty() ? sessions_.erase(it) : std::next(it);
  }
  return countIdleSessions();
}

std::ptrdiff_t Transport::countIdleSessions() {
  std::size_t idle = 0;
  for (const auto& [key, list] : sessions_) {
    for (const auto& session : list) idle += session->Idle() ? 1 : 0;
  }
  auto delta = static_cast<std::ptrdiff_t>(idle) - static_cast<std::ptrdiff_t>(idleSessions_);
  if (delta > 0) idleTotal_.fetch_add(static_cast<std::size_t>(delta), std::memory_order_relaxed);
  if (delta < 0) idleTotal_.fetch_sub(static_cast<std::size_t>(-delta), std::memory_order_relaxed);
  idleSessions_ = idle;
  return delta;
}

void Transport::countIdle(std::ptrdiff_t delta) {
  idleCount_ = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(idleCount_) + delta);
  if (delta > 0) idleTotal_.fetch_add(static_cast<std::size_t>(delta), std::memory_order_relaxed);
  if (delta < 0) idleTotal_.fetch_sub(static_cast<std::size_t>(-delta), std::memory_order_relaxed);
}

bool Transport::overIdleLimit() const {
  return idleTotal_.load(std::memory_order_relaxed) > options_.maxIdle;
}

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
  if (!notNumeric && portError == std::errc() && portEnd == port.data() + port.size() &&
      portNumber <= 65535) {
    endpoints.emplace_back(numeric, static_cast<unsigned short>(portNumber));
  } else {
    tcp::resolver resolver(executor_);
    auto [resolveError, results] = co_await resolver.async_resolve(host, port, kNothrow);
    if (resolveError) {
      co_return errors::Error("dial tcp: lookup " + host + ": " + describe(resolveError));
    }
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  beast::tcp_stream& stream = connection.stream_.tcp_;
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
      if (!first) first = errors::Error("dial tcp " + address + ": connect: " + describe(ec));
      stream.close();
      continue;
    }
    stream.expires_never();
    auto& socket = stream.socket();
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Best effort: a connection without keep-alive still works.
    (void)platform::EnableKeepAlive(socket.native_handle(), kKeepAlivePeriod, kKeepAlivePeriod);
    co_return errors::Error();
  }
  if (!first) first = errors::Error("dial tcp: lookup " + host + ": no addresses");
  co_return first;
}

asio::awaitable<errors::Error> Transport::connectThroughProxy(Connection& connection,
                                                              const Proxy& proxy) {
  Endpoint to = *normalize(connection.target_);
  std::string authority = JoinHostPort(to.host, to.port);
  beast::tcp_stream& stream = connection.stream_.tcp_;

  http::request<http::empty_body> request(http::verb::connect, authority, 11);
  request.set(http::field::host, authority);
  if (!proxy.authorization.empty())
    request.set(http::field::proxy_authorization, proxy.authorization);
  stream.expires_after(options_.connectTimeout);
  auto [writeError, written] = co_await http::async_write(stream, request, kNothrow);
  (void)written;
  if (writeError) co_return errors::Error("proxyconnect tcp: " + describe(writeError));

  beast::flat_buffer buffer;
  AnswerParser<http::empty_body> parser;
  parser.skip(true);  // a CONNECT answer has no body; the tunnel follows
  auto [readError, read] = co_await http::async_read_header(stream, buffer, parser, kNothrow);
  (void)read;
  stream.expires_never();
  if (readError) {
    // Named by address only: the configured URL may hold credentials.
    co_return errors::Error("proxyconnect tcp: reading CONNECT answer from " +
                            JoinHostPort(proxy.host, proxy.port) + ": " + describe(readError));
  }
  const auto& answer = parser.get();
  if (answer.result_int() < 200 || answer.result_int() > 299) {
    co_return errors::Error("proxy refused CONNECT to " + authority + ": " +
                            std::to_string(answer.result_int()) + " " +
                            std::string(answer.reason()));
  }
  if (buffer.size() != 0) {
    co_return errors::Error("proxyconnect tcp: proxy sent data before the tunnel was used");
  }
  co_return errors::Error();
}

asio::awaitable<errors::Error> Transport::handshake(Connection& connection, bool http1Only) {
  Endpoint to = *normalize(connection.target_);
  std::string authority = JoinHostPort(to.host, to.port);
  Stream& stream = connection.stream_;
  stream.tls_.emplace(stream.tcp_, tls_);
  SSL* ssl = stream.tls_->native_handle();
  if (http1Only) {
    static constexpr unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_set_alpn_protos(ssl, kHttp11, sizeof(kHttp11));
  }
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (ParseIp(to.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, to.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, to.host.c_str());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set1_host(ssl, to.host.c_str());
  }
  stream.tcp_.expires_after(options_.tlsHandshakeTimeout);
  auto [ec] = co_await stream.tls_->async_handshake(asio::ssl::stream_base::client, kNothrow);
  stream.tcp_.expires_never();
  if (ec) {
    std::string prefix = "tls handshake with " + authority + ": ";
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
    co_return errors::Error(prefix + describe(ec));
  }
  const unsigned char* alpn = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &length);
  if (alpn != nullptr) connection.alpn_.assign(reinterpret_cast<const char*>(alpn), length);
  co_return errors::Error();
}

std::unique_ptr<Connection> Transport::takeIdle(const std::string& key) {
  // A connection released during this pass of the loop is as fresh as any.
  for (auto it = surplus_.rbegin(); it != surplus_.rend(); ++it) {
    if ((**it).key_ != key) continue;
    std::unique_ptr<Connection> found = std::move(*it);
    surplus_.erase(std::next(it).base());
    found->reused_ = true;
    return found;
  }
  auto it = idle_.find(key);
  if (it == idle_.end()) return nullptr;
  auto& list = it->second.connections;
  std::unique_ptr<Connection> found;
  auto now = clock_.Now();
  // Most recently used first; expired or dead ones on the way are closed.
  while (!list.empty() && !found) {
    std::unique_ptr<Connection> candidate = std::move(list.back());
    list.pop_back();
    countIdle(-1);
    if (now - candidate->idleSince_ >= options_.idleTimeout || unusable(*candidate)) {
      candidate->stream_.Close();
      continue;
    }
    found = std::move(candidate);
  }
  if (list.empty()) idle_.erase(it);
  if (found) found->reused_ = true;
  return found;
}

void Transport::Release(std::unique_ptr<Connection> connection, bool reusable) {
  if (!connection) return;
  if (connection->stream_.h2_) {
    // The stream ends here; its connection stays in the pool for the next request.
    connection->stream_.h2_->Detach();
    return;
  }
  auto& socket = connection->stream_.tcp_.socket();
  if (!reusable || connection->buffer_.size() != 0 || !socket.is_open()) {
    connection->stream_.Close();
    return;
  }
  connection->stream_.tcp_.expires_never();
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (*(**it).key == connection->key_) {
      connection->reused_ = true;
      (**it).connection = std::move(connection);
      waiters_.erase(it);
      return;
    }
  }
  auto& list = idle_[connection->key_].connections;
  // No room: the process holds its limit and this Transport has no idle connection to close in
  // its place, or the backend's list is full by a per-backend limit (none unless one is set).
  if (list.size() >= options_.maxIdlePerBackend ||
      (idleCount_ + idleSessions_ == 0 &&
       idleTotal_.load(std::memory_order_relaxed) >= options_.maxIdle)) {
    if (list.empty()) idle_.erase(connection->key_);
    keepForThisPass(std::move(connection));
    return;
  }
  connection->idleSince_ = clock_.Now();
  list.push_back(std::move(connection));
  countIdle(1);
  if (overIdleLimit()) evictOldest();
  scheduleSweep();
}

void Transport::keepForThisPass(std::unique_ptr<Connection> connection) {
  surplus_.push_back(std::move(connection));
  if (surplusCloseScheduled_) return;
  surplusCloseScheduled_ = true;
  asio::post(executor_, [weak = std::weak_ptr<Transport*>(self_)] {
    if (auto self = weak.lock()) (**self).closeSurplus();
  });
}

void Transport::closeSurplus() {
  surplusCloseScheduled_ = false;
  for (auto& connection : surplus_) connection->stream_.Close();
  surplus_.clear();
}

void Transport::evictOldest() {
  auto oldest = idle_.end();
  for (auto it = idle_.begin(); it != idle_.end(); ++it) {
    if (oldest == idle_.end() || it->second.connections.front()->idleSince_ <
                                     oldest->second.connections.front()->idleSince_) {
      oldest = it;
    }
  }
  // An idle HTTP/2 connection competes with the HTTP/1.1 ones by its idle time.
  Http2Session* oldestSession = nullptr;
  for (auto& [key, list] : sessions_) {
    for (auto& session : list) {
      if (session->Idle() &&
          (oldestSession == nullptr || session->IdleSince() < oldestSession->IdleSince())) {
        oldestSession = session.get();
      }
    }
  }
  if (oldestSession != nullptr &&
      (oldest == idle_.end() ||
       oldestSession->IdleSince() < oldest->second.connections.front()->idleSince_)) {
    oldestSession->Close();
    pruneSessions();
    return;
  }
  if (oldest == idle_.end()) return;
  auto& list = oldest->second.connections;
  list.front()->stream_.Close();
  list.erase(list.begin());
  countIdle(-1);
  if (list.empty()) idle_.erase(oldest);
}

void Transport::sweepExpired() {
  auto now = clock_.Now();
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& list = it->second.connections;
    std::erase_if(list, [&](std::unique_ptr<Connection>& connection) {
      if (now - connection->idleSince_ < options_.idleTimeout) return false;
      connection->stream_.Close();
      countIdle(-1);
      return true;
    });
    it = list.empty() ? idle_.erase(it) : std::next(it);
  }
  for (auto& [key, list] : sessions_) {
    for (auto& session : list) {
      if (session->Idle() && now - session->IdleSince() >= options_.idleTimeout) session->Close();
    }
  }
  pruneSessions();
}

void Transport::scheduleSweep() {
  if (sweepScheduled_ || IdleCount() == 0) return;
  sweepScheduled_ = true;
  auto period = options_.sweepPeriod;
  if (period <= std::chrono::steady_clock::duration::zero()) {
    period = std::max<std::chrono::steady_clock::duration>(options_.idleTimeout / 10,
                                                           std::chrono::seconds(1));
  }
  sweepTimer_.expires_after(period);
  sweepTimer_.async_wait([weak = std::weak_ptr<Transport*>(self_)](beast::error_code ec) {
    auto self = weak.lock();
    if (!self) return;
    Transport& transport = **self;
    transport.sweepScheduled_ = false;
    if (!ec) transport.sweepExpired();
    transport.scheduleSweep();
  });
}

void Transport::CloseIdle() {
  for (auto& [key, idle] : idle_) {
    for (auto& connection : idle.connections) connection->stream_.Close();
  }
  idle_.clear();
  countIdle(-static_cast<std::ptrdiff_t>(idleCount_));
  closeSurplus();
  for (auto& [key, list] : sessions_) {
    for (auto& session : list) {
      if (session->Idle()) session->Close();
    }
  }
  pruneSessions();
  sweepTimer_.cancel();
}

}  // namespace vantorel::backend
