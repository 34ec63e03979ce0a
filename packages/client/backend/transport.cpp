/*
 * Hands out connections to backends, directly or through a proxy, and pools them between requests.
 * Acquire tries a shared HTTP/2 session, then an idle HTTP/1.1 connection, then one a finishing
 * request hands over, and dials when these yield nothing; Release ends an HTTP/2 stream or passes
 * an HTTP/1.1 connection to a waiter, the idle pool or a short-lived surplus. Idle connections of
 * both protocols count towards a total that several Transports can share, and a timer sweeps out
 * expired ones. The containers have no lock, so calls and the executor's handlers must not run
 * concurrently.
 */
#include "packages/client/backend/transport.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "packages/client/backend/addresses.hpp"
#include "packages/client/backend/http2.hpp"
#include "packages/client/backend/transport_internal.hpp"
#include "packages/client/coro/nothrow.hpp"
#include "packages/client/http/ascii.hpp"
#include "packages/client/platform/sockets.hpp"

namespace vantorel::backend {
namespace {

using coro::kNothrow;
using transport_internal::Endpoint;
using transport_internal::Normalize;

// True when the peer closed an idle connection or sent something nobody asked for: either way it
// cannot carry the next exchange.
bool unusable(Connection& connection) {
  auto& socket = connection.GetStream().Tcp().socket();
  if (!socket.is_open()) return true;
#ifdef _WIN32
  // Winsock has no per-call non-blocking read: readable (data, end or error) means unusable.
  WSAPOLLFD poll{socket.native_handle(), POLLRDNORM, 0};
  // The zero timeout makes this return at once: 0 means nothing to read, so the connection is
  // usable, while a failed poll counts as unusable too.
  return ::WSAPoll(&poll, 1, 0) != 0;
#else
  char byte;
  // Peeking leaves any byte in place. A result of 0 is the peer's close and 1 is unrequested data,
  // both unusable; only "would block" proves an open, quiet connection.
  ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  return true;
#endif
}

// Idle connections of every Transport of the process.
std::atomic<std::size_t> processIdleTotal{0};

}  // namespace

Transport::Transport(asio::any_io_executor executor) : Transport(std::move(executor), Options{}) {}

// A null clock or idleTotal in the options selects the system clock or the process-wide counter.
// self_ points back to this object; posted and timer callbacks hold it weakly and do nothing once
// it is gone.
Transport::Transport(asio::any_io_executor executor, Options options)
    : executor_(executor),
      options_(options),
      clock_(options.clock != nullptr ? *options.clock : runtime::SystemClock()),
      tls_(asio::ssl::context::tls_client),
      idleTotal_(options.idleTotal != nullptr ? *options.idleTotal : processIdleTotal),
      sweepTimer_(executor),
      self_(std::make_shared<Transport*>(this)) {
  setUpTls();
  proxy_ = loadProxySettings();
}

Transport::~Transport() {
  // Dropped first, so that session callbacks triggered by the closing below cannot lock it and
  // change sessions_ during the loop.
  self_.reset();
  CloseIdle();
  for (auto& [key, list] : sessions_) {
    for (auto& session : list) session->Close();
  }
  sessions_.clear();
  // With sessions_ empty this counts zero and takes this Transport's remaining share off the
  // shared total.
  countIdleSessions();
}

// Sessions are asked directly instead of using idleSessions_, which holds the figure of the last
// count. Surplus connections are not included.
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
  auto endpoint = Normalize(target);
  if (!endpoint.ok()) co_return endpoint.error();
  const Endpoint& to = *endpoint;

  const Proxy* proxy = nullptr;
  if (!BypassesProxy(to.host, to.port)) {
    bool https = to.scheme == "https";
    const errors::Error& error = https ? proxy_.httpsError : proxy_.httpError;
    // A proxy setting that failed to load is reported here, to requests of that scheme which do
    // not bypass the proxy.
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
  // Lowercased before the proxy is appended, so hosts differing only in case share connections
  // while the proxy URL keeps its spelling.
  vantorel::http::LowerInPlace(key);
  if (proxy != nullptr) key += " via " + proxy->url;
  bool http2 = to.scheme == "https" && !http1Only;
  if (http2) {
    // Each wake-up starts over: a session may now exist, another waiter may have begun the next
    // dial, or nobody is dialing and this request goes on.
    for (;;) {
      if (auto stream = openStream(key)) co_return std::move(stream);
      auto dialing = dialing_.find(key);
      if (dialing == dialing_.end()) break;
      // Wait for the dial under way: it may bring a connection to share.
      std::shared_ptr<asio::steady_timer> done = dialing->second;
      // The timer expires at the maximum time point, so in practice the wait ends when DialTurn
      // cancels it. The local shared_ptr keeps the timer alive after its map entry is erased.
      co_await done->async_wait(kNothrow);
    }
  }
  if (auto idle = takeIdle(key)) co_return std::move(idle);

  // Until the backend is known to choose HTTP/1.1, one dial at a time: the others wait for it.
  struct DialTurn {
    Transport* transport = nullptr;
    std::string key;
    // Runs on every exit from Acquire, errors included, so waiting requests are not left hanging
    // after a failed dial.
    ~DialTurn() {
      if (transport == nullptr) return;
      auto it = transport->dialing_.find(key);
      if (it == transport->dialing_.end()) return;
      it->second->cancel();
      transport->dialing_.erase(it);
    }
  } turn;
  // Nothing suspends between leaving the loop above and this point, so no other request can have
  // registered a dial for the key. Backends known to choose HTTP/1.1 skip the turn and are dialed
  // in parallel.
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
      // Harmless if Release has already removed the waiter; otherwise it prevents waiters_ from
      // keeping a pointer into a finished coroutine frame.
      ~Unlist() {
        if (auto self = transport.lock()) std::erase((**self).waiters_, waiter);
      }
    };
    {
      Unlist unlist{self_, &waiter};
      // Posting puts this coroutine behind handlers already queued, which gives their Release
      // calls a chance to find the waiter.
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
    // Plain HTTP needs no tunnel: the connection is marked as going through the proxy and carries
    // its authorization. HTTPS first gets a tunnel, then does its TLS handshake through it.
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
    // The backend now speaks HTTP/2, so later dials take turns again.
    http1Backends_.erase(key);
    auto started = Http2Session::Start(std::move(connection), clock_,
                                       [weak = std::weak_ptr<Transport*>(self_)] {
                                         if (auto self = weak.lock()) (**self).sessionsChanged();
                                       });
    if (!started.ok()) co_return started.error();
    // Stored before the dial turn ends, so the requests it wakes find this session in openStream.
    sessions_[key].push_back(*started);
    co_return (*started)->OpenStream();
  }
  // Recorded before the turn ends, so woken requests see it and dial side by side instead of
  // queueing one after another.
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
    // Read before OpenStream, which can end the idle state; the idle count has to be refreshed in
    // that case as well.
    bool idle = session->Idle();
    if (idle && now - session->IdleSince() >= options_.idleTimeout) {
      session->Close();
      idleChanged = true;
      continue;
    }
    // The first session with room serves the request, but the loop runs on to close expired ones
    // further down the list.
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

// Recounts from scratch and applies just the difference to the shared total: 3 recorded and 1
// found gives -2. Returns that difference, which sessionsChanged uses as its eviction allowance.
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

// Adjusts both the own and the shared count; callers change idle_ themselves and must pass the
// matching number.
void Transport::countIdle(std::ptrdiff_t delta) {
  idleCount_ = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(idleCount_) + delta);
  if (delta > 0) idleTotal_.fetch_add(static_cast<std::size_t>(delta), std::memory_order_relaxed);
  if (delta < 0) idleTotal_.fetch_sub(static_cast<std::size_t>(-delta), std::memory_order_relaxed);
}

bool Transport::overIdleLimit() const {
  // Holding exactly maxIdle is allowed. Release compares with >= because it asks before adding.
  return idleTotal_.load(std::memory_order_relaxed) > options_.maxIdle;
}

std::unique_ptr<Connection> Transport::takeIdle(const std::string& key) {
  // A connection released during this pass of the loop is as fresh as any.
  for (auto it = surplus_.rbegin(); it != surplus_.rend(); ++it) {
    if ((**it).key_ != key) continue;
    std::unique_ptr<Connection> found = std::move(*it);
    // A reverse iterator's base() is one element further on, so stepping first makes it name the
    // element just moved from.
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
  // Empty lists must not stay in idle_, because evictOldest calls front() on each one unchecked.
  if (list.empty()) idle_.erase(it);
  if (found) found->reused_ = true;
  return found;
}

void Transport::Release(std::unique_ptr<Connection> connection, bool reusable) {
  if (!connection) return;
  // For HTTP/2 the reusable flag plays no part, as the session outlives its streams.
  if (connection->stream_.h2_) {
    // The stream ends here; its connection stays in the pool for the next request.
    connection->stream_.h2_->Detach();
    return;
  }
  auto& socket = connection->stream_.tcp_.socket();
  // Bytes left in the buffer do not belong to the finished exchange and would be misread as the
  // start of the next answer.
  if (!reusable || connection->buffer_.size() != 0 || !socket.is_open()) {
    connection->stream_.Close();
    return;
  }
  // A large answer head grew the read buffer (up to the head limit); kept, it would hold that much
  // for as long as the connection stays in the pool. It is empty here.
  beast::flat_buffer& buffer = connection->buffer_;
  if (buffer.capacity() > Connection::kReadSize) {
    // Shrinking the empty buffer frees its storage; reserve alone would leave the larger block in
    // place.
    buffer.shrink_to_fit();
    buffer.reserve(Connection::kReadSize);
  }
  // A deadline from the finished exchange must not carry over into the next one.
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
    // Removes the empty entry that operator[] may have just created. It reads the key from the
    // connection, so it must precede the move.
    if (list.empty()) idle_.erase(connection->key_);
    keepForThisPass(std::move(connection));
    return;
  }
  // Stamping just before appending keeps each list ordered from oldest to newest, which takeIdle
  // and evictOldest build on.
  connection->idleSince_ = clock_.Now();
  list.push_back(std::move(connection));
  countIdle(1);
  // At a limit of 100 already reached, adding makes 101 and closing this Transport's oldest
  // restores 100.
  if (overIdleLimit()) evictOldest();
  scheduleSweep();
}

// Surplus connections are outside the idle counts. takeIdle can still hand them out until the
// posted closeSurplus runs, and one post serves the whole batch.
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
    // The front of each list is its oldest connection, so comparing fronts finds the oldest of
    // all.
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
  // On equal idle times the HTTP/1.1 connection is the one closed.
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
  // Closed sessions are removed here, after the loops, which also brings the idle count up to
  // date.
  pruneSessions();
}

void Transport::scheduleSweep() {
  // Keeps at most one sweep pending and none while nothing is idle, so an empty pool sets no
  // timer.
  if (sweepScheduled_ || IdleCount() == 0) return;
  sweepScheduled_ = true;
  auto period = options_.sweepPeriod;
  // Without a set period, a 90 s timeout is swept every 9 s, and a 5 s one every second rather
  // than every half second. Connections can thus outlast the timeout by about one period.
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
    // A cancelled wait skips the sweep but still clears the flag and reschedules if idle
    // connections remain.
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
      // Sessions with running streams are left open.
      if (session->Idle()) session->Close();
    }
  }
  pruneSessions();
  sweepTimer_.cancel();
}

}  // namespace vantorel::backend
