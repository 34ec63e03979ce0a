#include "packages/client/backend/http2.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <exception>

#include "packages/client/backend/answer_parser.hpp"
#include "packages/client/backend/http2_error.hpp"
#include "packages/client/coro/nothrow.hpp"
#include "packages/client/coro/spawn.hpp"
#include "packages/client/logging/logging.hpp"

namespace vantorel::backend {
namespace {

using coro::kNothrow;

// Answer bytes a stream may receive ahead of the reader, and all streams of a connection.
constexpr std::int32_t kStreamWindow = 256 << 10;
constexpr std::int32_t kConnectionWindow = 4 << 20;
// The largest answer header block taken, as for HTTP/1.1 answers.
constexpr std::size_t kHeaderListLimit = 1 << 20;
// Streams used at once when the backend sets no limit.
constexpr std::uint32_t kStreamLimit = 256;
constexpr std::size_t kWriteBatch = 64 << 10;
constexpr std::size_t kReadBuffer = 32 << 10;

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
      if (!channel->error_) channel->error_ = MakeHttp2Error(Http2Error::kFieldTooLarge);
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

nghttp2_data_source_read_callback Http2Session::BodyReader() { return &Callbacks::readData; }

Http2Session::Http2Session(std::unique_ptr<Connection> connection, runtime::Clock& clock,
                           OnChange onChange)
    : connection_(std::move(connection)),
      clock_(clock),
      onChange_(std::move(onChange)),
      idleSince_(clock.Now()),
      writerWake_(connection_->GetStream().get_executor()) {}

errors::Result<std::shared_ptr<Http2Session>> Http2Session::Start(
    std::unique_ptr<Connection> connection, runtime::Clock& clock, OnChange onChange) {
  std::shared_ptr<Http2Session> session(
      new Http2Session(std::move(connection), clock, std::move(onChange)));
  const Callbacks& setup = callbacks();
  nghttp2_session* created = nullptr;
  int rv = nghttp2_session_client_new2(&created, setup.callbacks, session.get(), setup.options);
  session->session_.reset(created);
  if (rv != 0) {
    session->connection_->GetStream().Close();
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

void Http2Session::Close() { fail(MakeHttp2Error(Http2Error::kConnectionClosed)); }

Http2Channel* Http2Session::find(std::int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

void Http2Session::wakeWriter() { writerWake_.Notify(); }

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
  if (!inCallback_) failSafely(MakeHttp2Error(Http2Error::kInternal));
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
  connection_->GetStream().Close();
  wakeWriter();
  notifyOwner();
}

asio::awaitable<void> Http2Session::readLoop(std::shared_ptr<Http2Session> self) {
  std::vector<std::uint8_t> buffer(kReadBuffer);
  while (!dead_) {
    auto [ec, n] =
        co_await connection_->GetStream().async_read_some(asio::buffer(buffer), kNothrow);
    if (dead_) break;
    if (ec) {
      bool closed = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
      fail(closed ? MakeHttp2Error(Http2Error::kConnectionClosed) : ec);
      break;
    }
    if (faultHook) faultHook("reader");
    ssize_t rv;
    {
      InCallback guard(inCallback_);
      rv = nghttp2_session_mem_recv(session_.get(), buffer.data(), n);
    }
    if (rv < 0) {
      fail(MakeHttp2Error(faulted_ ? Http2Error::kInternal : Http2Error::kNotHttp2));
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
          fail(MakeHttp2Error(faulted_ ? Http2Error::kInternal : Http2Error::kNotHttp2));
          break;
        }
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
    }
    applyDeferred();
    if (dead_) break;
    if (!out.empty()) {
      auto [ec, n] =
          co_await asio::async_write(connection_->GetStream(), asio::buffer(out), kNothrow);
      if (ec) {
        fail(ec);
        break;
      }
      continue;
    }
    if (nghttp2_session_want_read(session_.get()) == 0 &&
        nghttp2_session_want_write(session_.get()) == 0) {
      fail(MakeHttp2Error(Http2Error::kConnectionClosed));
      break;
    }
    co_await writerWake_.Wait();
  }
  self.reset();
}

}  // namespace vantorel::backend
