#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <chrono>
#include <cstddef>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/client/errors/errors.hpp"
#include "packages/client/runtime/clock.hpp"

namespace vantorel::backend {

namespace asio = boost::asio;
namespace beast = boost::beast;

// Where requests go: from the target URL. `scheme` is "http" or "https", `host` as in the URL (an
// IPv6 literal may come with or without its brackets), `port` the port text, empty for the scheme's
// default.
struct Target {
  std::string scheme;
  std::string host;
  std::string port;
};

class Http2Channel;
class Http2Session;

// The link to a backend under one Connection: a byte stream over TCP or TLS over TCP, or one
// stream of a shared HTTP/2 connection. The byte stream works with Beast's http::async_read and
// async_write and with raw async_read_some/async_write_some (for HTTP/1.1 exchanges and upgraded
// tunnels); an HTTP/2 stream carries no bytes of its own, only the request and answer of its
// Exchange (exchange.hpp). Owned by its Connection; used on the Transport's event loop only.
class Stream {
 public:
  using executor_type = asio::any_io_executor;

  explicit Stream(asio::any_io_executor executor) : tcp_(std::move(executor)) {}
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  executor_type get_executor() { return tcp_.get_executor(); }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const MutableBufferSequence& b) {
          if (tls_) {
            tls_->async_read_some(b, std::move(handler));
          } else {
            // Straight to the socket: exchanges run without a deadline, so the timed layer,
            // needed only while connecting, would add nothing but its own cost.
            tcp_.socket().async_read_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& b) {
          if (tls_) {
            tls_->async_write_some(b, std::move(handler));
          } else {
            tcp_.socket().async_write_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

  // Closes the socket at once (an HTTP/2 stream is reset with CANCEL instead); pending
  // operations complete with operation_aborted.
  void Close();
  // The TCP layer (unused for an HTTP/2 stream). Its deadlines do not apply to the plain TCP
  // exchanges of async_read_some and async_write_some, which go to the socket directly.
  beast::tcp_stream& Tcp() { return tcp_; }
  // True when the stream speaks TLS to the backend.
  bool Tls() const { return tls_.has_value() || h2_ != nullptr; }
  // True when the stream is one HTTP/2 stream of a shared connection.
  bool Http2() const { return h2_ != nullptr; }

 private:
  friend class Transport;
  friend class Connection;
  friend class Http2Session;
  friend class Exchange;
  using TlsStream = asio::ssl::stream<beast::tcp_stream&>;

  beast::tcp_stream tcp_;
  std::optional<TlsStream> tls_;  // declared after tcp_: destroyed before the layer it uses
  std::shared_ptr<Http2Channel> h2_;
};

// One connection to a backend (or to the HTTP proxy in front of it), checked out of the pool for
// one exchange at a time. The task that acquired it owns it until it hands it back with
// Transport::Release.
class Connection {
 public:
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Stream& GetStream() { return stream_; }
  // Read buffer that travels with the connection: bytes read ahead stay with it.
  beast::flat_buffer& ReadAhead() { return buffer_; }
  // The read buffer's normal room. Beast reads at most the buffer's free space (and at least 512
  // bytes) per call, so it has room for a typical head and a small body: one read rather than
  // several of 512. A large head grows it; back in the pool it returns to this size.
  static constexpr std::size_t kReadSize = 4096;
  // Came from the idle pool, or an HTTP/2 stream the backend refused unprocessed: a failure
  // before any answer byte may be retried once on a new connection.
  bool Reused() const;
  // An http target reached through an HTTP proxy: the request line must carry the absolute-form
  // URL, and ProxyAuthorization() (when not empty) goes out as the "Proxy-Authorization" header.
  bool ViaHttpProxy() const { return viaHttpProxy_; }
  const std::string& ProxyAuthorization() const { return proxyAuthorization_; }
  const Target& GetTarget() const { return target_; }
  // The protocol the TLS backend chose by ALPN ("h2" or "http/1.1"), empty for plain TCP or no
  // choice.
  const std::string& Alpn() const { return alpn_; }

 private:
  friend class Transport;
  friend class Http2Session;
  explicit Connection(asio::any_io_executor executor) : stream_(std::move(executor)) {
    buffer_.reserve(kReadSize);
  }

  Stream stream_;
  beast::flat_buffer buffer_;
  Target target_;
  std::string key_;  // pool key: target and proxy
  std::string alpn_;
  std::string proxyAuthorization_;
  bool reused_ = false;
  bool viaHttpProxy_ = false;
  runtime::Clock::TimePoint idleSince_{};
};

// The HTTP client transport of one event loop: resolves and dials backends (directly or through
// the proxy the environment names), verifies TLS backends, and keeps finished connections for
// reuse for up to idleTimeout each, up to maxIdle in all Transports of the process, all of them
// for one backend if it is the busy one: N concurrent requests keep N connections open instead
// of closing the surplus, each of which would linger in TIME_WAIT and use up the ephemeral ports
// toward a remote backend (counted with one shared atomic, updated as one is parked or leaves the
// pool). TLS backends are offered "h2" and "http/1.1" by ALPN; one that chooses h2 gets one
// shared HTTP/2 connection that carries concurrent requests as streams while it has room for
// more. One per event loop, used only from coroutines on that loop, so it takes no locks. Idle
// connections and HTTP/2 sessions belong to the Transport; an acquired connection (or stream)
// belongs to its caller until Release. While connections are idle a sweep timer keeps the loop
// busy; CloseIdle ends it. Destroy the Transport before its io_context.
class Transport {
 public:
  struct Options {
    std::chrono::steady_clock::duration connectTimeout = std::chrono::seconds(30);
    std::chrono::steady_clock::duration tlsHandshakeTimeout = std::chrono::seconds(10);
    std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(90);
    // Idle connections kept per backend by this Transport (each event loop keeps its own, since
    // a connection serves only requests of its loop). By default no limit of its own: maxIdle
    // bounds it.
    std::size_t maxIdlePerBackend = std::numeric_limits<std::size_t>::max();
    // Idle connections kept in all by the Transports that share `idleTotal`.
    std::size_t maxIdle = 100;
    // The count of idle connections held by all Transports sharing it; nullptr means the
    // process-wide count, which every Transport shares unless told otherwise.
    std::atomic<std::size_t>* idleTotal = nullptr;
    // How often idle connections are checked for expiry; zero: idleTimeout / 10, at least 1 s.
    std::chrono::steady_clock::duration sweepPeriod{};
    // Measures idle time; nullptr means the system clock. The sweep timer itself runs on the
    // event loop's clock and only asks this one whether connections expired.
    runtime::Clock* clock = nullptr;
  };

  explicit Transport(asio::any_io_executor executor);
  Transport(asio::any_io_executor executor, Options options);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // A connection to `target`: a fresh idle pooled one if any, else one released during the same
  // pass of the event loop (so that busy clients share connections rather than open and close
  // one each), else a new one. The proxy comes from HTTPS_PROXY / HTTP_PROXY / NO_PROXY (or
  // their lower-case forms, read at construction); loopback addresses and "localhost" are always
  // reached directly; https through a proxy goes by CONNECT. Failures (resolve, connect, handshake,
  // verification, proxy refusal) come back as an error with a readable text naming the address. An
  // https target may come back as a stream of an HTTP/2 connection (Alpn() "h2"), unless
  // `http1Only` (protocol upgrades) asks for a connection that speaks HTTP/1.1.
  asio::awaitable<errors::Result<std::unique_ptr<Connection>>> Acquire(const Target& target,
                                                                       bool http1Only = false);
  // Hands a connection back after a complete exchange: to a request waiting for one, else to the
  // pool. reusable=false or unread bytes in its buffer close it; so does a full pool, at the end
  // of the current pass of the event loop. An HTTP/2 stream still in progress is reset; its
  // connection stays with the Transport.
  void Release(std::unique_ptr<Connection> connection, bool reusable);
  // Closes all idle connections (at the end of a run).
  void CloseIdle();

  // Idle connections held now by this Transport (all backends), an HTTP/2 connection without
  // streams counting as one.
  std::size_t IdleCount() const;
  // HTTP/2 connections held now, idle or not.
  std::size_t Http2Count() const;
  // Whether Acquire goes to `host` (without brackets) and numeric `port` directly rather than
  // through the proxy the environment names: loopback addresses and "localhost" always, others
  // when NO_PROXY exempts them.
  bool BypassesProxy(const std::string& host, const std::string& port) const;

 private:
  struct Proxy {
    std::string scheme;  // "http"
    std::string host;
    std::string port;
    std::string authorization;  // "Basic ..." or empty
    std::string url;            // as configured, for the pool key and error texts
  };
  struct ProxySettings {
    std::optional<Proxy> http;
    std::optional<Proxy> https;
    errors::Error httpError;   // a proxy variable that does not parse
    errors::Error httpsError;  // for https targets
    std::string noProxy;       // NO_PROXY as given
  };
  struct Idle {
    std::vector<std::unique_ptr<Connection>> connections;  // oldest first
  };
  // A request that found no idle connection, waiting one pass of the event loop for a released
  // one before it dials.
  struct Waiter {
    const std::string* key;
    std::unique_ptr<Connection> connection;
  };

  std::unique_ptr<Connection> takeIdle(const std::string& key);
  std::unique_ptr<Connection> openStream(const std::string& key);
  // An HTTP/2 connection became idle, went away or failed.
  void sessionsChanged();
  // Returns how many more idle HTTP/2 connections are counted in the shared total than before.
  std::ptrdiff_t pruneSessions();
  std::ptrdiff_t countIdleSessions();
  void countIdle(std::ptrdiff_t delta);
  bool overIdleLimit() const;
  void sweepExpired();
  void scheduleSweep();
  void evictOldest();
  void keepForThisPass(std::unique_ptr<Connection> connection);
  void closeSurplus();
  // From HTTP_PROXY, HTTPS_PROXY and NO_PROXY (or their lower-case forms).
  static ProxySettings loadProxySettings();
  void setUpTls();

  asio::awaitable<errors::Error> dial(Connection& connection, const std::string& host,
                                      const std::string& port);
  asio::awaitable<errors::Error> connectThroughProxy(Connection& connection, const Proxy& proxy);
  asio::awaitable<errors::Error> handshake(Connection& connection, bool http1Only);

  asio::any_io_executor executor_;
  Options options_;
  runtime::Clock& clock_;
  asio::ssl::context tls_;
  ProxySettings proxy_;
  std::map<std::string, Idle> idle_;
  std::size_t idleCount_ = 0;     // HTTP/1.1 connections in idle_
  std::size_t idleSessions_ = 0;  // idle HTTP/2 connections, as last added to idleTotal_
  std::atomic<std::size_t>& idleTotal_;
  // HTTP/2 connections by pool key.
  std::map<std::string, std::vector<std::shared_ptr<Http2Session>>> sessions_;
  // Pool keys whose dial may bring an HTTP/2 connection, with the timer its waiters sleep on:
  // requests that come meanwhile wait for it rather than open connections of their own.
  std::map<std::string, std::shared_ptr<asio::steady_timer>> dialing_;
  // Pool keys whose backend chose HTTP/1.1 last time: their dials need not be waited for.
  std::set<std::string> http1Backends_;
  std::vector<Waiter*> waiters_;  // first come, first served
  // Connections released while the pool had no room for them: they serve a request that comes
  // during the same pass of the event loop, and are closed at its end.
  std::vector<std::unique_ptr<Connection>> surplus_;
  bool surplusCloseScheduled_ = false;
  asio::steady_timer sweepTimer_;
  bool sweepScheduled_ = false;
  std::shared_ptr<Transport*> self_;  // lets a late sweep handler see the Transport is gone
};

// Streaming gzip decompression for answers the transport asked gzip for. Handles concatenated
// members. Owned by the task that relays the answer.
//
// A few KiB of input may inflate to many MiB: Take and Next hand the output out in pieces of a
// bounded size, each of which the caller passes on before it asks for the next.
class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(GzipDecoder&&) noexcept;
  GzipDecoder& operator=(GzipDecoder&&) noexcept;

  // Appends all the decompressed bytes of `input` to `output`; an error on corrupt data.
  errors::Error Feed(std::string_view input, std::string& output);
  // Gives `input` to the calls of Next that follow, which decode it. It must stay valid until Next
  // has appended nothing (all of it is decoded), and only then may more be taken.
  void Take(std::string_view input);
  // Appends at most `limit` (more than 0) decompressed bytes of the input taken to `output`;
  // appends nothing once all of it is decoded. An error on corrupt data.
  errors::Error Next(std::string& output, std::size_t limit);
  // An error when the stream ended inside a member.
  errors::Error Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vantorel::backend
