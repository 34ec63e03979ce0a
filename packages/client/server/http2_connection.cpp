#include "packages/client/server/http2_connection.hpp"

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "packages/client/coro/nothrow.hpp"
#include "packages/client/coro/spawn.hpp"
#include "packages/client/coro/wake_signal.hpp"
#include "packages/client/logging/logging.hpp"
#include "packages/client/server/http2_connection_state.hpp"
#include "packages/client/server/http2_header_block.hpp"
#include "packages/client/server/http2_stream.hpp"

namespace vantorel::server {
namespace http2_internal {

using namespace asio::experimental::awaitable_operators;

using coro::kNothrow;
// What all streams together may buffer of their request bodies.
constexpr std::int32_t kConnectionWindow = kHttp2MaxConcurrentStreams * kStreamWindow;
// Output gathered from the session before it is written to the socket.
constexpr std::size_t kWriteBatch = 64 << 10;
// Room for one more frame past the batch's size, so the buffer never grows.
constexpr std::size_t kWriteBuffer = kWriteBatch + (17 << 10);
// Write buffers a loop keeps for its connections' next batches.
constexpr std::size_t kSpareWriteBuffers = 32;
// The loop's buffer for the rest of a TLS record that did not fit in the
// connection's read buffer.
constexpr std::size_t kRecordReadBuffer = 16 << 10;
// Reads into the loop's buffer that follow one wait for the client.
constexpr int kRecordsPerRead = 4;

// Write buffers kept by the loop between batches, so that a connection
// holds one only while it has something to write.
std::vector<std::string>& spareWriteBuffers() {
  thread_local std::vector<std::string> spares;
  return spares;
}

std::string takeWriteBuffer() {
  auto& spares = spareWriteBuffers();
  if (spares.empty()) {
    std::string buffer;
    buffer.reserve(kWriteBuffer);
    return buffer;
  }
  std::string buffer = std::move(spares.back());
  spares.pop_back();
  return buffer;
}

void giveBackWriteBuffer(std::string& buffer) {
  auto& spares = spareWriteBuffers();
  if (buffer.capacity() >= kWriteBuffer && spares.size() < kSpareWriteBuffers) {
    buffer.clear();
    spares.push_back(std::move(buffer));
  }
  buffer = std::string();
}

// The loop's buffer for the rest of a TLS record already decrypted.
std::uint8_t* loopRecordBuffer() {
  thread_local std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kRecordReadBuffer]);
  return buffer.get();
}

using Impl = Http2Connection::Impl;

Impl& connectionOf(void* userData) { return *static_cast<Impl*>(userData); }

// The callbacks below run inside nghttp2's C code: nothing may be thrown
// through it. A fault that concerns one stream resets that stream; any other
// fails the session, which ends the connection.

int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Impl& conn = connectionOf(userData);
  try {
    conn.streams.emplace(frame->hd.stream_id,
                         std::make_shared<Http2Stream>(conn, frame->hd.stream_id));
    if (!conn.requestBegun) {
      conn.requestBegun = true;
      conn.state.graceTimer.reset();
    }
    conn.updatePhase();
  } catch (...) {
    conn.logFault(std::current_exception());
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
             std::size_t nameLength, const std::uint8_t* value, std::size_t valueLength,
             std::uint8_t, void* userData) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  Impl& conn = connectionOf(userData);
  ++conn.headerFieldsSeen;
  Http2Stream* s = conn.find(frame->hd.stream_id);
  bool trailer = frame->headers.cat != NGHTTP2_HCAT_REQUEST;
  // A stream that is refused: the rest of its block is decoded (the decoder
  // must stay in step with the client's) but not looked at.
  if (s == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  if (s->Oversized()) return conn.refuseOversized(*s, trailer);
  try {
    s->AddHeader(std::string_view(reinterpret_cast<const char*>(name), nameLength),
                 std::string_view(reinterpret_cast<const char*>(value), valueLength), trailer);
  } catch (...) {
    conn.logFault(std::current_exception());
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets this stream only
  }
  if (s->Oversized()) return conn.refuseOversized(*s, trailer);
  return 0;
}

int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
  Impl& conn = connectionOf(userData);
  bool endStream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (frame->hd.type == NGHTTP2_HEADERS) {
    auto it = conn.streams.find(frame->hd.stream_id);
    if (it == conn.streams.end()) return 0;
    Http2Stream& s = *it->second;
    if (frame->headers.cat == NGHTTP2_HCAT_REQUEST && !s.Oversized()) {
      try {
        s.HeadComplete(endStream);
        if (endStream) s.MarkEndedWithHead();
        s.MarkStarted();
        conn.ready.push_back(it->second);
        conn.requestArrived(s);
      } catch (...) {
        conn.logFault(std::current_exception());
        nghttp2_submit_rst_stream(conn.session.get(), NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                  NGHTTP2_INTERNAL_ERROR);
      }
    } else if (endStream) {
      s.RemoteEnded();  // trailers, or the end of a head answered with 431
    }
  } else if (frame->hd.type == NGHTTP2_DATA && endStream) {
    if (Http2Stream* s = conn.find(frame->hd.stream_id)) s->RemoteEnded();
  }
  return 0;
}

int onDataChunk(nghttp2_session*, std::uint8_t, int32_t streamId, const std::uint8_t* data,
                std::size_t size, void* userData) {
  Impl& conn = connectionOf(userData);
  try {
    if (Http2Stream* s = conn.find(streamId)) {
      s->BodyArrived(data, size);
    } else {
      conn.unreadStreamBytes.emplace_back(streamId, size);
    }
  } catch (...) {
    conn.logFault(std::current_exception());
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int onStreamClose(nghttp2_session*, int32_t streamId, std::uint32_t errorCode, void* userData) {
  Impl& conn = connectionOf(userData);
  if (streamId == conn.readerPausedFor) conn.resumeReader();
  Http2Stream* s = conn.find(streamId);
  if (s == nullptr) return 0;
  try {
    s->Closed(errorCode);
    if (!s->HandlerStarted() || s->HandlerDone()) conn.forget(streamId);
  } catch (...) {
    conn.logFault(std::current_exception());
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
  Impl& conn = connectionOf(userData);
  if (frame->hd.stream_id == conn.readerPausedFor && frame->hd.type == NGHTTP2_HEADERS) {
    conn.resumeReader();  // the 431 is out
  }
  if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
    return 0;
  }
  auto it = conn.streams.find(frame->hd.stream_id);
  if (it == conn.streams.end()) return 0;
  try {
    it->second->EndSent();
    conn.flushWaiters.push_back(it->second);
  } catch (...) {
    conn.logFault(std::current_exception());
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

// Appends a DATA frame to the write batch: the header nghttp2 made, then the
// answer's bytes straight from the handler's piece.
int sendData(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* header, std::size_t length,
             nghttp2_data_source* source, void* userData) {
  Impl& conn = connectionOf(userData);
  auto* s = static_cast<Http2Stream*>(source->ptr);
  try {
    std::string& out = conn.out;
    out.append(reinterpret_cast<const char*>(header), 9);
    std::size_t padding = frame->data.padlen;
    if (padding > 0) out.push_back(static_cast<char>(padding - 1));
    out.append(s->SendFrom(), length);
    if (padding > 1) out.append(padding - 1, '\0');
  } catch (...) {
    conn.logFault(std::current_exception());
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  // A full batch goes out before more is gathered.
  return conn.out.size() >= kWriteBatch ? NGHTTP2_ERR_PAUSE : 0;
}

struct SessionCallbacks {
  SessionCallbacks() {
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, onFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, onDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, onStreamClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, onFrameSend);
    nghttp2_session_callbacks_set_send_data_callback(callbacks, sendData);
    nghttp2_option_new(&options);
    // Window updates follow the handlers' reads, so a slow reader holds the
    // client back instead of the server buffering for it.
    nghttp2_option_set_no_auto_window_update(options, 1);
    nghttp2_option_set_max_send_header_block_length(options, kHeaderListLimit + (64 << 10));
#ifdef VANTOREL_NGHTTP2_HAS_MAX_CONTINUATIONS
    // Room for a header list up to the limit in frames of the default size.
    nghttp2_option_set_max_continuations(options, kHeaderListLimit / 16384 + 8);
#endif
  }
  ~SessionCallbacks() {
    nghttp2_option_del(options);
    nghttp2_session_callbacks_del(callbacks);
  }
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_option* options = nullptr;
};

const SessionCallbacks& sessionCallbacks() {
  static const SessionCallbacks callbacks;
  return callbacks;
}

}  // namespace http2_internal

using namespace http2_internal;

void Impl::updatePhase() {
  if (!requestBegun) return;
  state.phase = streams.empty() ? ConnectionState::Phase::kIdle : ConnectionState::Phase::kActive;
}

void Impl::forget(int32_t id) {
  auto it = streams.find(id);
  if (it == streams.end()) return;
  bool counted = it->second->Counted();
  streams.erase(it);
  updatePhase();
  if (counted && --openStreams == 0 && !dead) setDeadline(Clock::now() + loop->limits.idle);
}

void Impl::requestArrived(Http2Stream& s) {
  if (!s.Counted()) {
    s.MarkCounted();
    ++openStreams;
  }
  firstRequestArrived = true;
  setDeadline(Clock::time_point::max());
}

void Impl::setDeadline(Clock::time_point at) {
  deadline = at;
  deadlineTimer.expires_at(at);  // a wait in progress ends and starts over
}

void Impl::logFault(std::exception_ptr fault) noexcept {
  try {
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(fault);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    logging::Print("http: panic serving " + remoteAddress + ": " + what);
  } catch (...) {
    // Nothing left to report with.
  }
}

void Impl::resumeReader() {
  if (readerPausedFor == 0) return;
  readerPausedFor = 0;
  readerResume.Notify();
}

void Impl::goAway() {
  if (goingAway || dead || session == nullptr) return;
  goingAway = true;
  nghttp2_submit_goaway(session.get(), NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session.get()), NGHTTP2_NO_ERROR,
                        nullptr, 0);
  wakeWriter();
}

// True when it submitted something to send.
bool Impl::applyPending() {
  if (dead) return false;
  bool submitted =
      !unreadStreamBytes.empty() || unreadConnectionBytes > 0 || !finishedResets.empty();
  for (auto [id, size] : unreadStreamBytes) nghttp2_session_consume(session.get(), id, size);
  unreadStreamBytes.clear();
  if (unreadConnectionBytes > 0) {
    nghttp2_session_consume_connection(session.get(), unreadConnectionBytes);
    unreadConnectionBytes = 0;
  }
  for (int32_t id : finishedResets) {
    nghttp2_submit_rst_stream(session.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
  }
  finishedResets.clear();
  return submitted;
}

// A stream's head (or its trailer) went over the limit. The first time, a
// head is answered with 431 and the reader pauses until that answer is out,
// since the reset that follows would drop it. From then on the stream is
// refused: nghttp2 resets it and decodes the rest of the block without
// handing its fields over, so the cost ends with the limit.
int Impl::refuseOversized(Http2Stream& s, bool trailer) {
  // A trailer's handler is running: the reset tells it the request broke off.
  if (trailer || s.HandlerStarted()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  if (!s.HandlerDone()) {
    // No handler ever reads this head; the 431 is its answer.
    s.MarkHandlerDone();
    try {
      requestArrived(s);
      HeaderBlock& block = LoopHeaderBlock();
      block.Add(":status", "431");
      const auto& entries = block.Entries();
      if (nghttp2_submit_response(session.get(), s.Id(), entries.data(), entries.size(), nullptr) ==
          0) {
        readerPausedFor = s.Id();
        wakeWriter();
        return NGHTTP2_ERR_PAUSE;
      }
    } catch (...) {
      logFault(std::current_exception());
    }
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  // The 431 is out: the client may stop sending, and no error is implied.
  // nghttp2 adds no reset of its own to a stream already being reset.
  if (s.AnswerEnded()) {
    nghttp2_submit_rst_stream(session.get(), NGHTTP2_FLAG_NONE, s.Id(), NGHTTP2_NO_ERROR);
  }
  return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
}

void Impl::startReadyStreams() {
  // Swapped with a spare list, so neither gives up its room.
  std::swap(ready, starting);
  for (auto& s : starting) {
    if (dead) break;
    if (s->IsClosed()) {
      s->MarkHandlerDone();
      forget(s->Id());
      continue;
    }
    ++handlers;
    try {
      // serveStream catches what its handler throws; the connection may be gone when it ends.
      coro::SpawnLogged(executor, serveStream(s), "http: panic serving stream");
    } catch (...) {
      // Not started: the stream ends here.
      --handlers;
      logFault(std::current_exception());
      s->Abort();
      s->MarkHandlerDone();
    }
  }
  starting.clear();
}

// Runs the handler for one stream. Whatever the handler or the completion of
// its answer throws is logged once and resets this stream only; the clean-up
// after it always runs, so the connection never waits for a stream that is
// gone.
asio::awaitable<void> Impl::serveStream(std::shared_ptr<Http2Stream> s) {
  std::exception_ptr fault;
  try {
    co_await loop->handler->Serve(*s);
  } catch (...) {
    fault = std::current_exception();
  }
  try {
    // The handler's watcher points into what ended with the handler: the watch ends here,
    // however the handler ended, before the reset below or the client can call it.
    co_await s->StopWatching();
    if (!fault) co_await s->CompleteAnswer();
  } catch (...) {
    if (!fault) fault = std::current_exception();
  }
  if (fault) {
    logFault(fault);
    s->Abort();
  }
  endHandler(*s);
}

void Impl::endHandler(Http2Stream& s) noexcept {
  try {
    s.Release();
  } catch (...) {
    logFault(std::current_exception());
  }
  if (s.IsClosed() || dead) forget(s.Id());
  --handlers;
  if (handlers == 0) handlersDone.Notify();
  wakeWriter();
}

// Hands bytes to the session and starts what they began. Returns how many
// it took in (fewer than `size` while the reader pauses for a 431), or -1
// when the reader ends.
std::ptrdiff_t Impl::takeIn(const std::uint8_t* data, std::size_t size) {
  ssize_t rv = nghttp2_session_mem_recv(session.get(), data, size);
  startReadyStreams();
  applyPending();
  wakeWriter();
  if (rv < 0) {
    // Not HTTP/2, broken beyond a stream error, or a fault of ours: GOAWAY
    // and end once it is written.
    std::uint32_t code =
        rv == NGHTTP2_ERR_CALLBACK_FAILURE ? NGHTTP2_INTERNAL_ERROR : NGHTTP2_PROTOCOL_ERROR;
    if (nghttp2_session_terminate_session(session.get(), code) != 0) dead = true;
    return -1;
  }
  return static_cast<std::ptrdiff_t>(rv);
}

// Paused for a 431: the rest of the read waits, in a copy of its own, until
// the 431 is out (and is taken in even when empty, so nghttp2 can end the
// block). False when the reader ends.
asio::awaitable<bool> Impl::takeInAfterPause(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> rest;
  rest.reserve(size + 1);
  rest.assign(data, data + size);
  std::size_t used = 0;
  while (readerPausedFor != 0) {
    while (readerPausedFor != 0 && !dead && !finished) {
      if (!co_await readerResume.Wait()) co_return false;
    }
    if (dead || finished) co_return false;
    std::ptrdiff_t taken = takeIn(rest.data() + used, rest.size() - used);
    if (taken < 0) co_return false;
    used += static_cast<std::size_t>(taken);
  }
  co_return true;
}

// Waits for the client with a small buffer of the connection's own; the rest
// of a TLS record that did not fit is already decrypted and is taken at once
// through the loop's larger buffer.
asio::awaitable<void> Impl::readLoop() {
  while (!finished) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(readBuffer), kNothrow);
    const std::uint8_t* data = readBuffer.data();
    // Records already received are taken at once, but only so many before the
    // loop's other work (this connection's writer included) gets its turn: a
    // client that keeps the socket full must not hold the loop.
    for (int records = 0;; ++records) {
      if (ec || dead || finished) {
        dead = true;
        wakeWriter();
        co_return;
      }
      std::ptrdiff_t taken = takeIn(data, n);
      if (taken < 0) co_return;
      if (readerPausedFor != 0 &&
          !co_await takeInAfterPause(data + taken, n - static_cast<std::size_t>(taken))) {
        co_return;
      }
      if (records == kRecordsPerRead || ::SSL_has_pending(stream.native_handle()) != 1) break;
      std::uint8_t* record = loopRecordBuffer();
      n = stream.ReadAvailable(asio::buffer(record, kRecordReadBuffer), ec);
      // Bytes of a record not yet whole count as pending too: with nothing
      // decrypted, the reader waits for the rest rather than asking again.
      if (n == 0 && !ec) break;
      data = record;
    }
  }
}

asio::awaitable<void> Impl::writeLoop() {
  while (!dead) {
    applyPending();
    gatheringBatch = flushedBatch + 1;
    if (nghttp2_session_want_write(session.get()) != 0) {
      if (out.capacity() < kWriteBuffer) out = takeWriteBuffer();
      // DATA frames are appended by sendData during the call, other frames
      // come back from it.
      while (out.size() < kWriteBatch) {
        const std::uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(session.get(), &data);
        if (n < 0) {
          dead = true;
          break;
        }
        if (n > 0) out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        // Frames the callbacks left for after the call are gathered too.
        if (!applyPending() && n == 0) break;
      }
    }
    if (dead) break;
    auto waiters = std::move(flushWaiters);
    flushWaiters.clear();
    if (!out.empty()) {
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(out), kNothrow);
      if (ec) {
        dead = true;
        break;
      }
      out.clear();
      flushedBatch = gatheringBatch;
      for (auto& s : waiters) {
        if (s) s->Flushed();
      }
      continue;
    }
    // Nothing to write and no stream open: the buffer goes back to the loop
    // while the connection waits.
    if (openStreams == 0) giveBackWriteBuffer(out);
    // Nothing more to send: a 431 the reader waits for will not come.
    resumeReader();
    if (nghttp2_session_want_read(session.get()) == 0) break;
    if (!co_await writerWake.Wait()) break;
  }
  giveBackWriteBuffer(out);
  // The reader may still wait for bytes that will not matter now: the
  // cancel ends a wait in progress, and `finished` (which a paused reader is
  // woken to see) any that would begin after it.
  finished = true;
  resumeReader();
  error_code ignored;
  stream.next_layer().cancel(ignored);
}

// Closes a connection that went past its time limit: GOAWAY, then the end
// once it is written.
asio::awaitable<void> Impl::watchTime() {
  for (;;) {
    co_await deadlineTimer.async_wait(kNothrow);
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) co_return;
    if (Clock::now() < deadline) continue;  // the deadline moved
    setDeadline(Clock::time_point::max());
    if (dead) continue;  // ending anyway
    if (nghttp2_session_terminate_session(session.get(), NGHTTP2_NO_ERROR) != 0) dead = true;
    wakeWriter();
  }
}

asio::awaitable<void> Impl::run() {
  const SessionCallbacks& setup = sessionCallbacks();
  nghttp2_session* created = nullptr;
  int rv = nghttp2_session_server_new2(&created, setup.callbacks, this, setup.options);
  session.reset(created);
  if (rv != 0) co_return;
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kHttp2MaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kHeaderListLimit},
  };
  nghttp2_submit_settings(session.get(), NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session.get(), NGHTTP2_FLAG_NONE, 0, kConnectionWindow);

  std::function<void()> previousClose = std::move(state.close);
  try {
    state.close = [this] { goAway(); };
    state.goingAway = [this] { goAway(); };
    if (loop->shuttingDown) goAway();
    // The first request's head is due a fixed time after the connection
    // was accepted, the TLS handshake included.
    Clock::time_point opened = state.opened == Clock::time_point{} ? Clock::now() : state.opened;
    setDeadline(opened + loop->limits.firstRequest);
    co_await ((readLoop() && writeLoop()) || watchTime());
  } catch (...) {
    // A fault of ours ends this connection only, once its streams are done.
    logFault(std::current_exception());
  }
  dead = true;
  resumeReader();
  for (auto& [id, s] : streams) s->NotifyAll();
  while (handlers > 0) co_await handlersDone.Wait();
  streams.clear();
  ready.clear();
  flushWaiters.clear();
  state.close = std::move(previousClose);
  state.goingAway = nullptr;
  state.phase = ConnectionState::Phase::kIdle;
  session.reset();
}

bool NegotiatedHttp2(TlsStream& stream) {
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &protocol, &length);
  return protocol != nullptr &&
         std::string_view(reinterpret_cast<const char*>(protocol), length) == "h2";
}

Http2Connection::Http2Connection(Stream& stream, std::shared_ptr<LoopState> loop,
                                 ConnectionState& state, std::string remoteAddress,
                                 std::string remoteIp)
    : impl_(std::make_unique<Impl>(stream, std::move(loop), state, std::move(remoteAddress),
                                   std::move(remoteIp))) {}

Http2Connection::~Http2Connection() = default;

asio::awaitable<void> Http2Connection::Run() { return impl_->run(); }

void Http2Connection::GoAway() { impl_->goAway(); }

std::uint64_t Http2Connection::HeaderFieldsSeen() const { return impl_->headerFieldsSeen; }

}  // namespace vantorel::server
