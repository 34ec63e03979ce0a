#include "packages/client/backend/http2.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>

#include "packages/client/backend/answer_parser.hpp"
#include "packages/client/coro/spawn.hpp"
#include "packages/client/http/ascii.hpp"
#include "packages/client/http/header_sets.hpp"
#include "packages/client/logging/logging.hpp"

namespace vantorel::backend {
namespace {

namespace http = beast::http;
constexpr auto kNothrow = asio::as_tuple(asio::use_awaitable);

// Answer bytes a stream may receive ahead of the reader, and all streams of a connection.
constexpr std::int32_t kStreamWindow = 256 << 10;
constexpr std::int32_t kConnectionWindow = 4 << 20;
// The largest answer header block taken, as for HTTP/1.1 answers.
constexpr std::size_t kHeaderListLimit = 1 << 20;
// Streams used at once when the backend sets no limit.
constexpr std::uint32_t kStreamLimit = 256;
constexpr std::size_t kWriteBatch = 64 << 10;
constexpr std::size_t kReadBuffer = 32 << 10;

// Errors of HTTP/2 streams, with texts that say what the backend did.
enum class Http2Error {
  kConnectionClosed = 0x1000,
  kClosedEarly = 0x1001,
  kRefused = 0x1002,
  kNotHttp2 = 0x1003,
  kFieldTooLarge = 0x1004,
  kInternal = 0x1005,
  // Below: plus an HTTP/2 error code.
  kResetByBackend = 0x2000,
  kStreamError = 0x3000,
  kGoAway = 0x4000,
  // Plus the negated nghttp2 library error.
  kSubmit = 0x10000,
};

class Http2Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "http2"; }
  std::string message(int value) const override {
    auto code = [&](int base) {
      return std::string(nghttp2_http2_strerror(static_cast<std::uint32_t>(value - base)));
    };
    switch (static_cast<Http2Error>(value)) {
      case Http2Error::kConnectionClosed:
        return "http2: backend closed the connection";
      case Http2Error::kClosedEarly:
        return "http2: stream closed before the answer ended";
      case Http2Error::kRefused:
        return "http2: backend refused the stream";
      case Http2Error::kNotHttp2:
        return "http2: backend does not speak HTTP/2";
      case Http2Error::kFieldTooLarge:
        return "http2: answer header field too large";
      case Http2Error::kInternal:
        return "http2: internal error in the backend connection";
      default:
        break;
    }
    if (value >= static_cast<int>(Http2Error::kSubmit)) {
      return std::string("http2: cannot open a stream: ") +
             nghttp2_strerror(-(value - static_cast<int>(Http2Error::kSubmit)));
    }
    if (value >= static_cast<int>(Http2Error::kGoAway)) {
      return "http2: backend sent GOAWAY (" + code(static_cast<int>(Http2Error::kGoAway)) + ")";
    }
    if (value >= static_cast<int>(Http2Error::kStreamError)) {
      return "http2: stream error (" + code(static_cast<int>(Http2Error::kStreamError)) + ")";
    }
    return "http2: backend reset the stream (" +
           code(static_cast<int>(Http2Error::kResetByBackend)) + ")";
  }
};

beast::error_code makeError(Http2Error base, int extra = 0) {
  static const Http2Category category;
  return beast::error_code(static_cast<int>(base) + extra, category);
}

nghttp2_nv makeNv(const std::string& name, std::string_view value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
          value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// The nghttp2 callbacks of client sessions; the user data is the Http2Session. Each runs its work
// through `guarded`: an exception must not unwind through nghttp2's C code, so it ends the session
// instead (NGHTTP2_ERR_CALLBACK_FAILURE), and the pump that called nghttp2 fails its streams.
struct Http2Session::Callbacks {
  static Http2Session& of(void* userData) { return *static_cast<Http2Session*>(userData); }

  template <class Work>
  static auto guarded(void* userData, const char* where, Work work) noexcept -> decltype(work()) {
    try {
      return work();
    } catch (const std::exception& e) {
      of(userData).fault(where, e.what());
    } catch (...) {
      of(userData).fault(where, "unknown exception");
    }
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t nameLength, const std::uint8_t* value, std::size_t valueLength,
                      std::uint8_t, void* userData) {
    return guarded(userData, "header callback",
                   [&] { return header(frame, name, nameLength, value, valueLength, userData); });
  }

  static int header(const nghttp2_frame* frame, const std::uint8_t* name, std::size_t nameLength,
                    const std::uint8_t* value, std::size_t valueLength, void* userData) {
    if (Http2Session::faultHook) Http2Session::faultHook("header callback");
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    Http2Channel* channel = of(userData).find(frame->hd.stream_id);
    if (channel == nullptr) return 0;
    channel->headerBytes_ += nameLength + valueLength + 32;
    // Over the limit: this stream is reset, the others go on.
    if (channel->headerBytes_ > kHeaderListLimit) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    // The answer is read back through Beast's fields, which cannot hold a field this large.
    if (nameLength > kMaxFieldPart || valueLength > kMaxFieldPart) {
      if (!channel->error_) channel->error_ = makeError(Http2Error::kFieldTooLarge);
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    channel->onHeader(std::string_view(reinterpret_cast<const char*>(name), nameLength),
                      std::string_view(reinterpret_cast<const char*>(value), valueLength));
    return 0;
  }

  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
    return guarded(userData, "frame callback", [&] { return frameRecv(frame, userData); });
  }

  static int frameRecv(const nghttp2_frame* frame, void* userData) {
    Http2Session& session = of(userData);
    bool endStream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS:
        if (Http2Channel* channel = session.find(frame->hd.stream_id)) {
          channel->onHeadersEnd(endStream);
        }
        break;
      case NGHTTP2_DATA:
        if (endStream) {
          if (Http2Channel* channel = session.find(frame->hd.stream_id)) channel->onRemoteEnd();
        }
        break;
      case NGHTTP2_RST_STREAM:
        if (Http2Channel* channel = session.find(frame->hd.stream_id)) {
          channel->resetByBackend_ = true;
        }
        break;
      case NGHTTP2_GOAWAY:
        // Streams above the last one it takes are closed by nghttp2 as refused; the rest finish.
        session.goingAway_ = true;
        if (session.channels_ == 0) session.Close();
        session.notifyOwner();
        break;
      default:
        break;
    }
    return 0;
  }

  static int onDataChunk(nghttp2_session*, std::uint8_t, std::int32_t streamId,
                         const std::uint8_t* data, std::size_t size, void* userData) {
    return guarded(userData, "data callback", [&] {
      Http2Session& session = of(userData);
      if (Http2Channel* channel = session.find(streamId)) {
        channel->onData(data, size);
      } else {
        session.consume(streamId, size);
      }
      return 0;
    });
  }

  static int onStreamClose(nghttp2_session*, std::int32_t streamId, std::uint32_t errorCode,
                           void* userData) {
    return guarded(userData, "stream close callback", [&] {
      Http2Session& session = of(userData);
      auto it = session.streams_.find(streamId);
      if (it == session.streams_.end()) return 0;
      std::shared_ptr<Http2Channel> channel = std::move(it->second);
      session.streams_.erase(it);
      channel->onClosed(errorCode);
      return 0;
    });
  }

  static ssize_t readData(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source* source, void* userData) {
    return guarded(userData, "body callback", [&]() -> ssize_t {
      return static_cast<Http2Channel*>(source->ptr)->fillData(buffer, length, flags);
    });
  }

  Callbacks() {
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, onFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, onDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, onStreamClose);
    nghttp2_option_new(&options);
    // Credit goes back as the answer is read, so a slow client holds the backend back instead of
    // the proxy buffering for it.
    nghttp2_option_set_no_auto_window_update(options, 1);
    // Request heads may be as large as the front end accepts.
    nghttp2_option_set_max_send_header_block_length(options, kHeaderListLimit + (64 << 10));
  }
  ~Callbacks() {
    nghttp2_option_del(options);
    nghttp2_session_callbacks_del(callbacks);
  }

  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_option* options = nullptr;
};

namespace {

const Http2Session::Callbacks& callbacks() {
  static const Http2Session::Callbacks instance;
  return instance;
}

// Marks the session as inside an nghttp2 call, where credit must not be returned directly.
class InCallback {
 public:
  explicit InCallback(bool& flag) : flag_(flag) { flag_ = true; }
  ~InCallback() { flag_ = false; }
  InCallback(const InCallback&) = delete;
  InCallback& operator=(const InCallback&) = delete;

 private:
  bool& flag_;
};

}  // namespace

// ---- Http2Session ----

Http2Session::Http2Session(std::unique_ptr<Connection> connection, runtime::Clock& clock,
                           OnChange onChange)
    : connection_(std::move(connection)),
      clock_(clock),
      onChange_(std::move(onChange)),
      idleSince_(clock.Now()),
      writerWake_(connection_->stream().get_executor(), asio::steady_timer::time_point::max()) {}

errors::Result<std::shared_ptr<Http2Session>> Http2Session::Start(
    std::unique_ptr<Connection> connection, runtime::Clock& clock, OnChange onChange) {
  std::shared_ptr<Http2Session> session(
      new Http2Session(std::move(connection), clock, std::move(onChange)));
  const Callbacks& setup = callbacks();
  nghttp2_session* created = nullptr;
  int rv = nghttp2_session_client_new2(&created, setup.callbacks, session.get(), setup.options);
  session->session_.reset(created);
  if (rv != 0) {
    session->connection_->stream().Close();
    return errors::Error(std::string("http2: cannot start a session: ") + nghttp2_strerror(rv));
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kHeaderListLimit},
  };
  nghttp2_submit_settings(session->session_.get(), NGHTTP2_FLAG_NONE, settings,
                          std::size(settings));
  nghttp2_session_set_local_window_size(session->session_.get(), NGHTTP2_FLAG_NONE, 0,
                                        kConnectionWindow);
  // A pump that ends by an exception takes the session down with it, so that no stream waits for
  // a pump that is gone.
  auto ended = [session](const char* pump) {
    return [session, pump](const char* fault) {
      if (fault != nullptr) session->fault(pump, fault);
    };
  };
  coro::Spawn(session->executor(), session->readLoop(session), ended("reader"));
  coro::Spawn(session->executor(), session->writeLoop(session), ended("writer"));
  return session;
}

Http2Session::~Http2Session() = default;

void Http2Session::SessionDeleter::operator()(nghttp2_session* session) const {
  nghttp2_session_del(session);
}

bool Http2Session::HasCapacity() const {
  if (dead_ || goingAway_) return false;
  std::uint32_t limit = std::min(
      nghttp2_session_get_remote_settings(session_.get(), NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS),
      kStreamLimit);
  // Stream identifiers run out after about a billion requests: then a new connection is due.
  if (nghttp2_session_get_next_stream_id(session_.get()) > (1u << 31) - 2 * kStreamLimit - 2) {
    return false;
  }
  return channels_ < limit;
}

std::unique_ptr<Connection> Http2Session::OpenStream() {
  std::unique_ptr<Connection> stream(new Connection(executor()));
  stream->target_ = connection_->target_;
  stream->key_ = connection_->key_;
  stream->alpn_ = "h2";
  stream->stream_.h2_ = std::make_shared<Http2Channel>(shared_from_this(), opened_ > 0);
  ++channels_;
  ++opened_;
  return stream;
}

void Http2Session::Close() { fail(makeError(Http2Error::kConnectionClosed)); }

Http2Channel* Http2Session::find(std::int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

void Http2Session::wakeWriter() {
  writerPending_ = true;
  writerWake_.cancel();
}

void Http2Session::notifyOwner() {
  if (onChange_) asio::post(executor(), onChange_);
}

void Http2Session::consume(std::int32_t id, std::size_t size) {
  if (dead_ || size == 0) return;
  if (inCallback_) {
    deferredConsume_.emplace_back(id, size);
    return;
  }
  nghttp2_session_consume(session_.get(), id, size);
  wakeWriter();
}

void Http2Session::applyDeferred() {
  auto deferred = std::move(deferredConsume_);
  deferredConsume_.clear();
  for (auto [id, size] : deferred) consume(id, size);
}

void Http2Session::channelGone() {
  --channels_;
  if (channels_ > 0) return;
  idleSince_ = clock_.Now();
  // A connection told to go away ends with its last stream.
  if (goingAway_) Close();
  notifyOwner();
}

void Http2Session::fault(const char* where, const char* what) noexcept {
  if (!faulted_) {
    faulted_ = true;
    try {
      logging::Print(std::string("http2: internal error in the backend connection's ") + where +
                     ": " + what);
    } catch (...) {
      // Nothing more can be said; the session still ends below.
    }
  }
  // Inside nghttp2 the session cannot be torn down; the pump ends it when nghttp2 returns.
  if (!inCallback_) failSafely(makeError(Http2Error::kInternal));
}

void Http2Session::failSafely(const beast::error_code& ec) noexcept {
  try {
    fail(ec);
  } catch (...) {
    // The streams and the socket are given up already; only the owner's notice may be missing.
  }
}

void Http2Session::fail(const beast::error_code& ec) {
  if (dead_) return;
  dead_ = true;
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, channel] : streams) channel->onConnectionFailed(ec);
  connection_->stream().Close();
  wakeWriter();
  notifyOwner();
}

asio::awaitable<void> Http2Session::readLoop(std::shared_ptr<Http2Session> self) {
  std::vector<std::uint8_t> buffer(kReadBuffer);
  while (!dead_) {
    auto [ec, n] = co_await connection_->stream().async_read_some(asio::buffer(buffer), kNothrow);
    if (dead_) break;
    if (ec) {
      bool closed = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
      fail(closed ? makeError(Http2Error::kConnectionClosed) : ec);
      break;
    }
    if (faultHook) faultHook("reader");
    ssize_t rv;
    {
      InCallback guard(inCallback_);
      rv = nghttp2_session_mem_recv(session_.get(), buffer.data(), n);
    }
    if (rv < 0) {
      fail(makeError(faulted_ ? Http2Error::kInternal : Http2Error::kNotHttp2));
      break;
    }
    applyDeferred();
    wakeWriter();
  }
  self.reset();
}

asio::awaitable<void> Http2Session::writeLoop(std::shared_ptr<Http2Session> self) {
  std::string out;
  while (!dead_) {
    out.clear();
    {
      InCallback guard(inCallback_);
      while (out.size() < kWriteBatch) {
        const std::uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
        if (n < 0) {
          fail(makeError(faulted_ ? Http2Error::kInternal : Http2Error::kNotHttp2));
          break;
        }
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
    }
    applyDeferred();
    if (dead_) break;
    if (!out.empty()) {
      auto [ec, n] = co_await asio::async_write(connection_->stream(), asio::buffer(out), kNothrow);
      if (ec) {
        fail(ec);
        break;
      }
      continue;
    }
    if (nghttp2_session_want_read(session_.get()) == 0 &&
        nghttp2_session_want_write(session_.get()) == 0) {
      fail(makeError(Http2Error::kConnectionClosed));
      break;
    }
    if (!writerPending_) co_await writerWake_.async_wait(kNothrow);
    writerPending_ = false;
  }
  self.reset();
}

// ---- Http2Channel ----

Http2Channel::Http2Channel(std::shared_ptr<Http2Session> session, bool reusedSession)
    : session_(std::move(session)), reusedSession_(reusedSession) {}

Http2Channel::~Http2Channel() {
  releaseUnread();
  completeWaiter(asio::error::operation_aborted);
  session_->channelGone();
}

asio::awaitable<beast::error_code> Http2Channel::wait() {
  auto [ec] = co_await asio::async_initiate<decltype(kNothrow), void(beast::error_code)>(
      [this](auto handler) {
        if (waiter_) {
          // One task uses the exchange at a time.
          auto executor = asio::get_associated_executor(handler, session_->executor());
          asio::post(executor, asio::append(std::move(handler),
                                            beast::error_code(asio::error::already_started)));
          return;
        }
        waiter_.emplace(std::move(handler));
        auto slot = asio::get_associated_cancellation_slot(*waiter_);
        if (slot.is_connected()) {
          slot.assign(
              [this](asio::cancellation_type) { completeWaiter(asio::error::operation_aborted); });
        }
      },
      kNothrow);
  co_return ec;
}

void Http2Channel::notify() { completeWaiter({}); }

void Http2Channel::completeWaiter(beast::error_code ec) {
  if (!waiter_) return;
  Waiter handler = std::move(*waiter_);
  waiter_.reset();
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) slot.clear();
  // Never inline: the caller may be inside nghttp2.
  asio::post(session_->executor(), [handler = std::move(handler), ec]() mutable {
    asio::dispatch(asio::append(std::move(handler), ec));
  });
}

asio::awaitable<beast::error_code> Http2Channel::WriteHead(const RequestHead& head, bool) {
  isHead_ = head.method == "HEAD";
  requestEnded_ =
      head.body == RequestBody::kNone || (head.body == RequestBody::kLength && head.length == 0);
  if (cancelled_) co_return asio::error::operation_aborted;
  if (error_) co_return error_;
  if (session_->dead_) {
    refused_ = true;  // never sent
    error_ = makeError(Http2Error::kConnectionClosed);
    co_return error_;
  }
  // Names go out in lower case; they are kept in one string, which is not reallocated.
  std::size_t nameBytes = 32;
  for (const auto& [name, value] : head.fields) nameBytes += name.size();
  std::string names;
  names.reserve(nameBytes);
  std::vector<nghttp2_nv> nv;
  nv.reserve(head.fields.size() + 8);
  auto add = [&nv](std::string_view name, std::string_view value) {
    nv.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                  reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                  value.size(), NGHTTP2_NV_FLAG_NONE});
  };
  add(":method", head.method);
  add(":scheme", "https");
  add(":authority", head.authority);
  add(":path", head.target);
  for (const auto& [name, value] : head.fields) {
    std::size_t start = names.size();
    for (char c : name) names += vantorel::http::AsciiLower(c);
    std::string_view lower(names.data() + start, name.size());
    if (vantorel::http::IsLeftOutOfHttp2Request(lower)) continue;
    // HTTP/2 carries "te" only as "trailers".
    if (lower == "te" && !vantorel::http::EqualsIgnoreCase(value, "trailers")) continue;
    add(lower, value);
  }
  std::string length;
  if (head.body == RequestBody::kLength) {
    length = std::to_string(head.length);
    add("content-length", length);
  } else if (head.body == RequestBody::kChunked && !head.trailerNames.empty()) {
    add("trailer", head.trailerNames);
  }
  if (head.acceptGzip) add("accept-encoding", "gzip");
  nghttp2_data_provider provider{};
  provider.source.ptr = this;
  provider.read_callback = Http2Session::Callbacks::readData;
  std::int32_t id = nghttp2_submit_request(session_->session_.get(), nullptr, nv.data(), nv.size(),
                                           requestEnded_ ? nullptr : &provider, nullptr);
  if (id < 0) {
    error_ = makeError(Http2Error::kSubmit, -id);
    co_return error_;
  }
  id_ = id;
  submitted_ = true;
  session_->streams_[id] = shared_from_this();
  session_->wakeWriter();
  co_return beast::error_code{};
}

beast::error_code Http2Channel::sendError() const {
  if (cancelled_) return asio::error::operation_aborted;
  if (error_) return error_;
  // The stream ended, or the answer is complete and the backend takes no more of the body.
  if (closed_ || responseEnded_ || !submitted_) return asio::error::broken_pipe;
  return {};
}

asio::awaitable<beast::error_code> Http2Channel::WriteBody(asio::const_buffer piece) {
  if (piece.size() == 0) co_return beast::error_code{};
  if (auto ec = sendError()) co_return ec;
  sendPiece_ = piece;
  sendOffset_ = 0;
  nghttp2_session_resume_data(session_->session_.get(), id_);
  session_->wakeWriter();
  beast::error_code ec;
  while (sendOffset_ < sendPiece_.size()) {
    if ((ec = sendError())) break;
    if ((ec = co_await wait())) break;
  }
  sendPiece_ = {};
  sendOffset_ = 0;
  co_return ec;
}

asio::awaitable<beast::error_code> Http2Channel::FinishBody(const beast::http::fields* trailers) {
  if (requestEnded_) co_return beast::error_code{};
  if (auto ec = sendError()) co_return ec;
  if (trailers != nullptr) {
    for (const auto& field : *trailers) {
      std::string name = vantorel::http::ToLower(field.name_string());
      if (vantorel::http::IsLeftOutOfHttp2Request(name)) continue;
      requestTrailers_.emplace_back(std::move(name), field.value());
    }
  }
  requestEnded_ = true;
  nghttp2_session_resume_data(session_->session_.get(), id_);
  session_->wakeWriter();
  co_return beast::error_code{};
}

std::ptrdiff_t Http2Channel::fillData(std::uint8_t* buffer, std::size_t length,
                                      std::uint32_t* flags) {
  std::size_t available = sendPiece_.size() - sendOffset_;
  if (available > 0) {
    std::size_t n = std::min(available, length);
    std::memcpy(buffer, static_cast<const char*>(sendPiece_.data()) + sendOffset_, n);
    sendOffset_ += n;
    if (sendOffset_ == sendPiece_.size()) notify();
    return static_cast<std::ptrdiff_t>(n);
  }
  if (requestEnded_) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    if (!requestTrailers_.empty()) {
      std::vector<nghttp2_nv> nv;
      nv.reserve(requestTrailers_.size());
      for (const auto& [name, value] : requestTrailers_) nv.push_back(makeNv(name, value));
      if (nghttp2_submit_trailer(session_->session_.get(), id_, nv.data(), nv.size()) == 0) {
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      }
      requestTrailers_.clear();
    }
    return 0;
  }
  return NGHTTP2_ERR_DEFERRED;
}

asio::awaitable<beast::error_code> Http2Channel::ReadHead() {
  for (;;) {
    if (cancelled_) co_return asio::error::operation_aborted;
    if (!heads_.empty()) {
      head_ = std::move(heads_.front());
      heads_.erase(heads_.begin());
      co_return beast::error_code{};
    }
    if (error_) co_return error_;
    if (responseEnded_ || closed_) co_return makeError(Http2Error::kClosedEarly);
    if (auto ec = co_await wait()) co_return ec;
  }
}

asio::awaitable<Exchange::Piece> Http2Channel::ReadBody() {
  // The piece handed out last is used: the backend may send that much more.
  session_->consume(id_, std::exchange(handedCredit_, 0));
  handed_.clear();
  for (;;) {
    if (cancelled_) co_return Piece{asio::error::operation_aborted, {}};
    if (!body_.empty()) {
      std::swap(handed_, body_);
      handedCredit_ = std::exchange(unconsumed_, 0);
      co_return Piece{{}, asio::buffer(handed_)};
    }
    if (responseEnded_) {
      // Nothing more comes: the buffers go.
      std::string().swap(body_);
      std::string().swap(handed_);
      co_return Piece{};
    }
    if (error_) co_return Piece{error_, {}};
    if (closed_) co_return Piece{makeError(Http2Error::kClosedEarly), {}};
    if (auto ec = co_await wait()) co_return Piece{ec, {}};
  }
}

void Http2Channel::onHeader(std::string_view name, std::string_view value) {
  if (name == ":status") {
    status_ = 0;
    std::from_chars(value.data(), value.data() + value.size(), status_);
  } else if (!name.empty() && name[0] != ':') {
    incoming_.insert(name, value);
  }
}

void Http2Channel::onHeadersEnd(bool endStream) {
  headerBytes_ = 0;
  if (cancelled_) {
    incoming_ = {};
    if (endStream) onRemoteEnd();
    return;
  }
  if (!finalSeen_) {
    bool interim = status_ < 200;
    finalSeen_ = !interim;
    incoming_.result(status_ <= 999 ? status_ : 0);
    if (!interim) {
      bool bodyless = isHead_ || status_ == 204 || status_ == 304;
      auto length = incoming_.find(beast::http::field::content_length);
      bool announcesTrailers = incoming_.count(beast::http::field::trailer) > 0;
      // Trailers come with a body of unknown length, which excludes a length.
      keepsTrailers_ = !bodyless && (length == incoming_.end() || announcesTrailers);
      if (keepsTrailers_) {
        incoming_.erase(beast::http::field::content_length);
      } else if (length != incoming_.end()) {
        std::uint64_t value = 0;
        auto text = length->value();
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error == std::errc() && end == text.data() + text.size()) bodyLength_ = value;
      }
    }
    heads_.push_back(std::move(incoming_));
    status_ = 0;
  } else if (keepsTrailers_) {
    for (const auto& field : incoming_) trailers_.insert(field.name_string(), field.value());
  }
  incoming_ = {};
  if (endStream) {
    onRemoteEnd();
  } else {
    notify();
  }
}

void Http2Channel::onData(const std::uint8_t* data, std::size_t size) {
  if (cancelled_) {
    session_->consume(id_, size);
    return;
  }
  body_.append(reinterpret_cast<const char*>(data), size);
  unconsumed_ += size;
  notify();
}

void Http2Channel::onRemoteEnd() {
  if (responseEnded_) return;
  responseEnded_ = true;
  // The answer is complete while the request body is not: the backend wants no more of it.
  if (!requestEnded_ || sendOffset_ < sendPiece_.size()) resetStream(NGHTTP2_NO_ERROR);
  notify();
}

void Http2Channel::onClosed(std::uint32_t code) {
  closed_ = true;
  if (!responseEnded_ && !error_) {
    if (code == NGHTTP2_REFUSED_STREAM) {
      refused_ = true;
      error_ = makeError(Http2Error::kRefused);
    } else if (code == NGHTTP2_NO_ERROR) {
      error_ = makeError(Http2Error::kClosedEarly);
    } else if (resetByBackend_) {
      error_ = makeError(Http2Error::kResetByBackend, static_cast<int>(code));
    } else if (session_->goingAway_) {
      error_ = makeError(Http2Error::kGoAway, static_cast<int>(code));
    } else {
      error_ = makeError(Http2Error::kStreamError, static_cast<int>(code));
    }
  }
  notify();
}

void Http2Channel::onConnectionFailed(const beast::error_code& ec) {
  closed_ = true;
  if (!responseEnded_ && !error_) {
    error_ = ec;
    // As with a reused HTTP/1.1 connection the backend closed: nothing of the answer came.
    refused_ = reusedSession_ && ec == makeError(Http2Error::kConnectionClosed) && status_ == 0 &&
               !finalSeen_ && heads_.empty() && body_.empty();
  }
  notify();
}

void Http2Channel::resetStream(std::uint32_t code) {
  if (!submitted_ || closed_ || session_->dead_) return;
  nghttp2_submit_rst_stream(session_->session_.get(), NGHTTP2_FLAG_NONE, id_, code);
  session_->wakeWriter();
}

void Http2Channel::releaseUnread() {
  // Credit for answer bytes nobody will read, so the connection's window does not shrink. The
  // piece handed out stays: its reader may still be using it.
  session_->consume(id_, std::exchange(unconsumed_, 0) + std::exchange(handedCredit_, 0));
  body_.clear();
}

void Http2Channel::Cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  resetStream(NGHTTP2_CANCEL);
  releaseUnread();
  notify();
}

void Http2Channel::Detach() {
  bool finished = responseEnded_ && requestEnded_ && sendOffset_ == sendPiece_.size();
  if (!finished) {
    Cancel();
  } else {
    releaseUnread();
  }
}

// ---- Stream and Connection, HTTP/2 side ----

void Stream::Close() {
  if (h2_) {
    h2_->Cancel();
  } else {
    tcp_.close();
  }
}

bool Connection::Reused() const {
  if (stream_.h2_) return stream_.h2_->Refused();
  return reused_;
}

}  // namespace vantorel::backend
