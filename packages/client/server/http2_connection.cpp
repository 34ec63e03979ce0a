#include "packages/client/server/http2_connection.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "packages/client/coro/spawn.hpp"
#include "packages/client/coro/wake_signal.hpp"
#include "packages/client/http/ascii.hpp"
#include "packages/client/http/date.hpp"
#include "packages/client/http/header_sets.hpp"
#include "packages/client/logging/logging.hpp"

namespace vantorel::server {
// Internal to this file; named because the connection's state holds them.
namespace http2_internal {

using namespace asio::experimental::awaitable_operators;

constexpr auto kNothrow = asio::as_tuple(asio::use_awaitable);
// Request body a stream buffers until its handler reads it (the stream's
// flow-control window), and what all streams together may buffer.
constexpr std::uint32_t kStreamWindow = 64 << 10;
constexpr std::int32_t kConnectionWindow = kHttp2MaxConcurrentStreams * kStreamWindow;
constexpr std::size_t kHeaderListLimit = 1 << 20;
// The longest name or value an http::fields entry can hold.
constexpr std::size_t kFieldLimit = 0xffff - 2;
// Output gathered from the session before it is written to the socket.
constexpr std::size_t kWriteBatch = 64 << 10;
// Room for one more frame past the batch's size, so the buffer never grows.
constexpr std::size_t kWriteBuffer = kWriteBatch + (17 << 10);
// Write buffers a loop keeps for its connections' next batches.
constexpr std::size_t kSpareWriteBuffers = 32;
// Read buffer every connection holds while it waits for the client, and the
// loop's buffer for the rest of a TLS record that did not fit in it.
constexpr std::size_t kWaitingReadBuffer = 1 << 10;
constexpr std::size_t kRecordReadBuffer = 16 << 10;
// Reads into the loop's buffer that follow one wait for the client.
constexpr int kRecordsPerRead = 4;

// A status code as its three digits, written into `text`.
std::string_view statusText(unsigned status, char (&text)[4]) {
  auto [end, ec] = std::to_chars(text, text + sizeof(text), status % 1000);
  return std::string_view(text, static_cast<std::size_t>(end - text));
}

// A header block for nghttp2: the names in lower case, hop-by-hop fields
// left out. Names and values are kept back to back in one buffer while the
// library copies them; a loop reuses one block for every answer head it
// submits, so a head costs no allocation of its own.
class HeaderBlock {
 public:
  void Clear() {
    text_.clear();
    spans_.clear();
    entries_.clear();
  }

  void Add(std::string_view name, std::string_view value) {
    spans_.push_back({text_.size(), name.size(), value.size()});
    text_.append(name);
    text_.append(value);
  }

  void AddFields(const http::fields& fields, bool skipContentLength) {
    for (const auto& field : fields) {
      std::string_view name = field.name_string();
      if (name.empty()) continue;
      std::size_t at = text_.size();
      text_.append(name);
      char* lower = text_.data() + at;
      for (std::size_t i = 0; i < name.size(); ++i) lower[i] = vantorel::http::AsciiLower(lower[i]);
      std::string_view lowerName(lower, name.size());
      if (lowerName[0] == ':' || vantorel::http::IsHttp2ConnectionSpecific(lowerName) ||
          (skipContentLength && lowerName == "content-length")) {
        text_.resize(at);
        continue;
      }
      text_.append(field.value());
      spans_.push_back({at, name.size(), field.value().size()});
    }
  }

  // The entries, valid until the block changes.
  const std::vector<nghttp2_nv>& Entries() {
    entries_.clear();
    auto* base = reinterpret_cast<std::uint8_t*>(text_.data());
    for (const Span& span : spans_) {
      entries_.push_back({base + span.at, base + span.at + span.name, span.name, span.value,
                          NGHTTP2_NV_FLAG_NONE});
    }
    return entries_;
  }

  bool Empty() const { return spans_.empty(); }

 private:
  struct Span {
    std::size_t at, name, value;
  };
  std::string text_;
  std::vector<Span> spans_;
  std::vector<nghttp2_nv> entries_;
};

// The loop's block for answer heads: filled and submitted without a
// suspension in between, so one per loop is enough.
HeaderBlock& loopHeaderBlock() {
  thread_local HeaderBlock block;
  block.Clear();
  return block;
}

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

class Http2Stream;

}  // namespace http2_internal

using namespace http2_internal;

struct SessionDeleter {
  void operator()(nghttp2_session* session) const { nghttp2_session_del(session); }
};
using SessionPtr = std::unique_ptr<nghttp2_session, SessionDeleter>;

// The connection: the nghttp2 session, its streams and the state of the
// read and write pumps. Lives in Run's frame and is used in the loop only.
struct Http2Connection::Impl {
  using Clock = std::chrono::steady_clock;

  Impl(Stream& tlsStream, std::shared_ptr<LoopState> loopState, ConnectionState& connState,
       std::string address, std::string ip)
      : stream(tlsStream),
        loop(std::move(loopState)),
        state(connState),
        remoteAddress(std::move(address)),
        remoteIp(std::move(ip)),
        executor(tlsStream.get_executor()),
        writerWake(executor),
        readerResume(executor),
        handlersDone(executor),
        deadlineTimer(executor, Clock::time_point::max()) {}

  asio::awaitable<void> run();
  asio::awaitable<void> readLoop();
  std::ptrdiff_t takeIn(const std::uint8_t* data, std::size_t size);
  asio::awaitable<bool> takeInAfterPause(const std::uint8_t* data, std::size_t size);
  asio::awaitable<void> writeLoop();
  asio::awaitable<void> watchTime();
  asio::awaitable<void> serveStream(std::shared_ptr<Http2Stream> s);
  void endHandler(Http2Stream& s) noexcept;
  void startReadyStreams();
  int refuseOversized(Http2Stream& s, bool trailer);
  bool applyPending();
  void wakeWriter() { writerWake.Notify(); }
  void resumeReader();
  void updatePhase();
  void goAway();
  void forget(int32_t id);
  void requestArrived(Http2Stream& s);
  void setDeadline(Clock::time_point at);
  void logFault(std::exception_ptr fault) noexcept;
  Http2Stream* find(int32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second.get();
  }

  Stream& stream;
  std::shared_ptr<LoopState> loop;
  ConnectionState& state;
  const std::string remoteAddress;
  const std::string remoteIp;
  asio::any_io_executor executor;
  SessionPtr session;

  std::unordered_map<int32_t, std::shared_ptr<Http2Stream>> streams;
  // Streams whose request head arrived during the current read; their
  // handlers start once the session is no longer inside a callback.
  std::vector<std::shared_ptr<Http2Stream>> ready;
  std::vector<std::shared_ptr<Http2Stream>> starting;
  // Work the callbacks leave for after the session call: request bytes
  // nobody will read, and streams to reset once their answer is out.
  std::vector<std::pair<int32_t, std::size_t>> unreadStreamBytes;
  std::size_t unreadConnectionBytes = 0;
  std::vector<int32_t> finishedResets;

  // Write batches: the one being gathered and the last one on the wire.
  std::uint64_t gatheringBatch = 1;
  std::uint64_t flushedBatch = 0;
  // Streams waiting for the batch being gathered to be written.
  std::vector<std::shared_ptr<Http2Stream>> flushWaiters;
  // The batch being gathered or written; empty while there is nothing to
  // write, when the buffer is back with the loop.
  std::string out;
  // What one read takes while the connection waits for its client.
  std::array<std::uint8_t, kWaitingReadBuffer> readBuffer{};

  coro::WakeSignal writerWake;
  // The reader stops while a 431 for this stream waits to be sent, so that
  // the rest of the stream's header block is refused after it, not before.
  int32_t readerPausedFor = 0;
  coro::WakeSignal readerResume;
  coro::WakeSignal handlersDone;
  std::size_t handlers = 0;
  std::uint64_t headerFieldsSeen = 0;
  bool requestBegun = false;
  bool goingAway = false;
  bool dead = false;

  // Time limits: until the first request head has arrived, the first
  // request's deadline; then, whenever no stream is open, the idle one.
  // Streams count as open from their complete head until they are
  // forgotten, so nothing is timed while a request or an answer is in
  // progress.
  asio::steady_timer deadlineTimer;
  Clock::time_point deadline = Clock::time_point::max();
  bool firstRequestArrived = false;
  std::size_t openStreams = 0;
};

namespace http2_internal {

// One request stream and its answer as an Exchange. Created when the
// request's headers begin, kept while nghttp2 knows the stream or its
// handler runs. Used in the connection's loop only.
class Http2Stream final : public Exchange {
 public:
  using Connection = Http2Connection::Impl;

  Http2Stream(Connection& conn, int32_t id)
      : conn_(conn), id_(id), readSignal_(conn.executor), writeSignal_(conn.executor) {}

  // Request head, as the callbacks deliver it.
  void AddHeader(std::string_view name, std::string_view value, bool trailer) {
    headerBytes_ += name.size() + value.size() + 32;
    if (headerBytes_ > kHeaderListLimit || value.size() > kFieldLimit ||
        name.size() > kFieldLimit) {
      oversized_ = true;
    }
    if (oversized_) return;
    if (trailer) {
      if (!name.empty() && name[0] != ':') requestTrailers_.insert(name, value);
      return;
    }
    if (name == ":method") {
      method_ = value;
    } else if (name == ":path") {
      path_ = value;
    } else if (name == ":authority") {
      authority_ = value;
    } else if (name.empty() || name[0] == ':') {
      // :scheme and :protocol are not part of the head the handler reads.
    } else if (name == "host") {
      hostHeader_ = value;
    } else if (name == "cookie") {
      // Split cookies travel as one field, as HTTP/1.1 servers expect them.
      if (!cookies_.empty()) cookies_ += "; ";
      cookies_ += value;
      if (cookies_.size() > kFieldLimit) oversized_ = true;
    } else {
      request_.insert(name, value);
    }
  }

  bool Oversized() const { return oversized_; }

  void HeadComplete(bool endStream) {
    remoteEnded_ = endStream;
    if (oversized_) return;  // answered with 431; no handler reads it
    request_.method_string(method_);
    request_.target(method_ == "CONNECT" && path_.empty() ? authority_ : path_);
    request_.version(20);
    if (!authority_.empty()) {
      request_.set(http::field::host, authority_);
    } else if (!hostHeader_.empty()) {
      request_.set(http::field::host, hostHeader_);
    }
    if (!cookies_.empty()) request_.set(http::field::cookie, cookies_);
    auto length = request_[http::field::content_length];
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), value);
    if (!length.empty() && ec == std::errc() && end == length.data() + length.size()) {
      contentLength_ = value;
    }
    expectContinue_ =
        vantorel::http::EqualsIgnoreCase(request_[http::field::expect], "100-continue");
  }

  void BodyArrived(const std::uint8_t* data, std::size_t size) {
    if (handlerDone_) {
      conn_.unreadStreamBytes.emplace_back(id_, size);
      return;
    }
    received_.append(reinterpret_cast<const char*>(data), size);
    readSignal_.Notify();
  }

  void RemoteEnded() {
    remoteEnded_ = true;
    readSignal_.Notify();
  }

  // nghttp2 closed the stream: it will not call back for it again.
  void Closed(std::uint32_t errorCode) {
    closed_ = true;
    resetCode_ = errorCode;
    dropPiece();
    std::size_t unread = received_.size() - receivedOffset_;
    if (unread > 0) {
      conn_.unreadConnectionBytes += unread;
      bodyDiscarded_ = true;
      received_.clear();
      receivedOffset_ = 0;
    }
    NotifyAll();
  }

  // The frame that ends our side of the stream was put in the current batch.
  void EndSent() {
    endBatch_ = conn_.gatheringBatch;
    if (handlerDone_ && !remoteEnded_) conn_.finishedResets.push_back(id_);
  }

  void NotifyAll() {
    readSignal_.Notify();
    writeSignal_.Notify();
    ClientGone();
  }
  void Flushed() { writeSignal_.Notify(); }

  int32_t Id() const { return id_; }
  bool HandlerStarted() const { return started_; }
  bool HandlerDone() const { return handlerDone_; }
  void MarkStarted() { started_ = true; }
  // No handler runs for the stream (any more).
  void MarkHandlerDone() { handlerDone_ = true; }
  bool IsClosed() const { return closed_; }

  // Sizes the next DATA frame of the answer. Its bytes are not copied here:
  // SendData appends them to the write batch, right behind the frame's header.
  ssize_t ReadAnswer(std::size_t length, std::uint32_t* flags) {
    if (aborted_) return NGHTTP2_ERR_DEFERRED;
    std::size_t n = 0;
    if (pieceOffset_ < piece_.size()) {
      n = std::min(piece_.size() - pieceOffset_, length);
      sendFrom_ = static_cast<const char*>(piece_.data()) + pieceOffset_;
      pieceOffset_ += n;
      if (pieceOffset_ == piece_.size()) {
        // The piece is in the batch: the handler has it back.
        pieceTaken_ = true;
        writeSignal_.Notify();
      }
    } else if (!finishing_) {
      return NGHTTP2_ERR_DEFERRED;
    }
    if (n > 0) *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (finishing_ && pieceOffset_ == piece_.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (!trailers_.Empty()) {
        const auto& entries = trailers_.Entries();
        if (nghttp2_submit_trailer(conn_.session.get(), id_, entries.data(), entries.size()) == 0) {
          *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        }
      }
      conn_.flushWaiters.push_back(self());
    }
    return static_cast<ssize_t>(n);
  }

  // The bytes of the DATA frame ReadAnswer sized last, now going out.
  const char* SendFrom() const { return sendFrom_; }

  // Completes an answer the handler left open.
  asio::awaitable<void> CompleteAnswer() {
    if (!aborted_ && !closed_ && !conn_.dead) {
      if (!headWritten_) {
        response_.clear();
        co_await WriteHead(200, BodyMode::kLength, 0);
      }
      co_await Finish(nullptr);
    }
  }

  // Ends the handler's part: lets go of request bytes it did not read.
  void Release() {
    handlerDone_ = true;
    std::size_t unread = received_.size() - receivedOffset_;
    if (unread > 0 && !closed_ && !conn_.dead) {
      conn_.unreadStreamBytes.emplace_back(id_, unread);
      received_.clear();
      receivedOffset_ = 0;
    }
    // The answer is out but the client still sends: tell it to stop.
    if (endBatch_ != 0 && !remoteEnded_ && !closed_) conn_.finishedResets.push_back(id_);
  }

  // Exchange, request side.
  const http::request_header<>& Request() const override { return request_; }
  const std::string& RemoteAddress() const override { return conn_.remoteAddress; }
  const std::string& RemoteIp() const override { return conn_.remoteIp; }
  bool RequestHasBody() const override {
    return !endedWithHead_ && contentLength_.value_or(1) != 0;
  }
  std::optional<std::uint64_t> RequestContentLength() const override { return contentLength_; }

  // nghttp2 delivers trailers before the end of the stream, so they are complete once ReadBody
  // has returned the end.
  const http::fields& RequestTrailers() const override { return requestTrailers_; }

  asio::awaitable<ReadResult> ReadBody(asio::mutable_buffer buffer) override {
    if (buffer.size() == 0) co_return ReadResult{};
    if (expectContinue_ && !continueSent_ && !headWritten_ && !remoteEnded_) {
      co_await WriteInterim(100, http::fields());
    }
    for (;;) {
      std::size_t available = received_.size() - receivedOffset_;
      if (available > 0) {
        std::size_t n = asio::buffer_copy(buffer, asio::buffer(received_) + receivedOffset_);
        receivedOffset_ += n;
        if (receivedOffset_ == received_.size()) {
          received_.clear();
          receivedOffset_ = 0;
        }
        if (!conn_.dead) {
          nghttp2_session_consume(conn_.session.get(), id_, n);
          conn_.wakeWriter();
        }
        co_return ReadResult{{}, n};
      }
      if (bodyDiscarded_ || aborted_) co_return ReadResult{asio::error::connection_reset, 0};
      if (remoteEnded_) co_return ReadResult{};
      if (closed_ || conn_.dead) co_return ReadResult{asio::error::connection_reset, 0};
      if (!co_await readSignal_.Wait()) co_return ReadResult{asio::error::operation_aborted, 0};
    }
  }

  // The stream's reset by the client (or the connection's end) is seen at
  // once, whether or not the request body has been read.
  void WatchClient(std::function<void()> onGone) override {
    onGone_ = std::move(onGone);
    if (clientGone()) ClientGone();
  }

  asio::awaitable<void> StopWatching() override {
    onGone_ = nullptr;
    co_return;
  }

  // Tells the watcher, if any, that the client went away.
  void ClientGone() {
    if (!onGone_ || !clientGone()) return;
    auto onGone = std::move(onGone_);
    onGone_ = nullptr;
    try {
      onGone();
    } catch (...) {
      // A fault of the handler's watcher; the stream and the connection go on.
      conn_.logFault(std::current_exception());
    }
  }

  // Exchange, answer side.
  http::fields& ResponseHeaders() override { return response_; }

  asio::awaitable<error_code> WriteInterim(unsigned status, const http::fields& fields) override {
    if (headWritten_ || status < 100 || status >= 200 || status == 101) co_return error_code{};
    if (auto ec = unusable()) co_return ec;
    if (status == 100) continueSent_ = true;
    HeaderBlock& block = loopHeaderBlock();
    char code[4];
    block.Add(":status", statusText(status, code));
    block.AddFields(fields, true);
    const auto& entries = block.Entries();
    int rv = nghttp2_submit_headers(conn_.session.get(), NGHTTP2_FLAG_NONE, id_, nullptr,
                                    entries.data(), entries.size(), nullptr);
    if (rv != 0) co_return asio::error::connection_reset;
    conn_.wakeWriter();
    co_return error_code{};
  }

  asio::awaitable<error_code> WriteHead(unsigned status, BodyMode mode,
                                        std::uint64_t length) override {
    if (headWritten_) co_return asio::error::already_started;
    headWritten_ = true;
    if (auto ec = unusable()) co_return ec;
    if (status < 200) {
      // A protocol switch cannot happen on an HTTP/2 stream.
      Abort();
      co_return asio::error::operation_not_supported;
    }
    mode_ = mode;
    remaining_ = length;
    bool head = request_.method() == http::verb::head;
    hasBody_ = mode != BodyMode::kNone && status != 204 && status != 304 && !head;
    if (response_.count(http::field::date) == 0)
      response_.set(http::field::date, vantorel::http::DateNow());
    HeaderBlock& block = loopHeaderBlock();
    char code[4];
    block.Add(":status", statusText(status, code));
    block.AddFields(response_, mode != BodyMode::kNone);
    char digits[24];
    if (mode == BodyMode::kLength && status != 204 && status != 304) {
      auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), length);
      block.Add("content-length", std::string_view(digits, end - digits));
    }
    const auto& entries = block.Entries();
    nghttp2_data_provider provider{};
    provider.source.ptr = this;
    provider.read_callback = [](nghttp2_session*, int32_t, std::uint8_t*, std::size_t size,
                                std::uint32_t* flags, nghttp2_data_source* source,
                                void*) -> ssize_t {
      auto* self = static_cast<Http2Stream*>(source->ptr);
      try {
        return self->ReadAnswer(size, flags);
      } catch (...) {
        self->conn_.logFault(std::current_exception());
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets this stream only
      }
    };
    int rv = nghttp2_submit_response(conn_.session.get(), id_, entries.data(), entries.size(),
                                     hasBody_ ? &provider : nullptr);
    if (rv != 0) {
      Abort();
      co_return asio::error::connection_reset;
    }
    conn_.wakeWriter();
    co_return error_code{};
  }

  asio::awaitable<error_code> WriteBody(asio::const_buffer piece) override {
    if (auto ec = unusable()) co_return ec;
    if (!headWritten_ || !hasBody_ || piece.size() == 0) co_return error_code{};
    if (finishing_) co_return asio::error::already_started;
    if (mode_ == BodyMode::kLength) {
      if (piece.size() > remaining_) {
        Abort();
        co_return http::error::body_limit;
      }
      remaining_ -= piece.size();
    }
    piece_ = piece;
    pieceOffset_ = 0;
    pieceTaken_ = false;
    nghttp2_session_resume_data(conn_.session.get(), id_);
    conn_.wakeWriter();
    // The piece stays the handler's until its last byte is in a write batch.
    for (;;) {
      if (pieceTaken_) break;
      if (auto ec = unusable()) {
        dropPiece();
        co_return ec;
      }
      if (!co_await writeSignal_.Wait()) {
        dropPiece();
        Abort();
        co_return asio::error::operation_aborted;
      }
    }
    dropPiece();
    co_return error_code{};
  }

  asio::awaitable<error_code> Finish(const http::fields* trailers) override {
    if (finishing_) co_return error_code{};
    if (!headWritten_) {
      if (auto ec = co_await WriteHead(200, BodyMode::kLength, 0)) co_return ec;
    }
    if (auto ec = unusable()) co_return ec;
    finishing_ = true;
    if (hasBody_) {
      if (mode_ == BodyMode::kLength && remaining_ > 0) {
        // Fewer bytes than announced: only a reset tells the client.
        Abort();
        co_return http::error::partial_message;
      }
      if (trailers != nullptr) trailers_.AddFields(*trailers, true);
      nghttp2_session_resume_data(conn_.session.get(), id_);
      conn_.wakeWriter();
    }
    for (;;) {
      if (endBatch_ != 0 && conn_.flushedBatch >= endBatch_) co_return error_code{};
      if (auto ec = unusable()) co_return ec;
      if (!co_await writeSignal_.Wait()) co_return asio::error::operation_aborted;
    }
  }

  void Abort() override {
    dropPiece();
    if (aborted_ || closed_ || conn_.dead) return;
    aborted_ = true;
    nghttp2_submit_rst_stream(conn_.session.get(), NGHTTP2_FLAG_NONE, id_, NGHTTP2_INTERNAL_ERROR);
    conn_.wakeWriter();
    NotifyAll();
  }

  bool HeadWritten() const override { return headWritten_; }
  bool CanUpgrade() const override { return false; }
  TunnelStream* Tunnel() override { return nullptr; }
  asio::any_io_executor Executor() const override { return conn_.executor; }

  void MarkEndedWithHead() { endedWithHead_ = true; }
  // The stream is counted among the connection's open ones.
  bool Counted() const { return counted_; }
  void MarkCounted() { counted_ = true; }
  // The frame that ends our answer has gone out.
  bool AnswerEnded() const { return endBatch_ != 0; }

 private:
  std::shared_ptr<Http2Stream> self() {
    auto it = conn_.streams.find(id_);
    return it == conn_.streams.end() ? nullptr : it->second;
  }

  // Reset before our answer ended, or cut off with the connection. A stream
  // closed after the answer's end is complete, not gone.
  bool clientGone() const {
    return (closed_ && (resetCode_ != NGHTTP2_NO_ERROR || endBatch_ == 0)) || conn_.dead;
  }

  // The handler takes its piece back; nothing more is copied from it.
  void dropPiece() {
    piece_ = {};
    pieceOffset_ = 0;
  }

  // Why the answer can no longer be written, if it cannot.
  error_code unusable() const {
    if (aborted_ || (closed_ && endBatch_ == 0) || (closed_ && resetCode_ != NGHTTP2_NO_ERROR)) {
      return asio::error::connection_reset;
    }
    if (conn_.dead) return asio::error::broken_pipe;
    return {};
  }

  Connection& conn_;
  const int32_t id_;

  // Request.
  http::request_header<> request_;
  http::fields requestTrailers_;
  std::string method_, path_, authority_, hostHeader_, cookies_;
  std::size_t headerBytes_ = 0;
  bool oversized_ = false;
  std::optional<std::uint64_t> contentLength_;
  bool endedWithHead_ = false;
  bool remoteEnded_ = false;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  std::string received_;
  std::size_t receivedOffset_ = 0;
  bool bodyDiscarded_ = false;

  // Answer.
  http::fields response_;
  BodyMode mode_ = BodyMode::kNone;
  std::uint64_t remaining_ = 0;
  bool headWritten_ = false;
  bool hasBody_ = false;
  bool finishing_ = false;
  bool aborted_ = false;
  asio::const_buffer piece_;
  std::size_t pieceOffset_ = 0;
  bool pieceTaken_ = false;
  const char* sendFrom_ = nullptr;
  std::uint64_t endBatch_ = 0;
  HeaderBlock trailers_;

  // Stream.
  bool counted_ = false;
  bool started_ = false;
  bool handlerDone_ = false;
  bool closed_ = false;
  std::uint32_t resetCode_ = NGHTTP2_NO_ERROR;

  coro::WakeSignal readSignal_;
  coro::WakeSignal writeSignal_;
  std::function<void()> onGone_;
};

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
      HeaderBlock& block = loopHeaderBlock();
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
    co_await s->CompleteAnswer();
  } catch (...) {
    fault = std::current_exception();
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
    while (readerPausedFor != 0 && !dead) {
      if (!co_await readerResume.Wait()) co_return false;
    }
    if (dead) co_return false;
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
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(readBuffer), kNothrow);
    const std::uint8_t* data = readBuffer.data();
    // Records already received are taken at once, but only so many before the
    // loop's other work (this connection's writer included) gets its turn: a
    // client that keeps the socket full must not hold the loop.
    for (int records = 0;; ++records) {
      if (ec || dead) {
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
  resumeReader();
  // The reader may still wait for bytes that will not matter now.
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
