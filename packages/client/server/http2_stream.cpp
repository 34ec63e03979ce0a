#include "packages/client/server/http2_stream.hpp"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <charconv>
#include <exception>
#include <utility>

#include "packages/client/http/ascii.hpp"
#include "packages/client/http/date.hpp"

namespace vantorel::server::http2_internal {

void Http2Stream::AddHeader(std::string_view name, std::string_view value, bool trailer) {
  headerBytes_ += name.size() + value.size() + 32;
  if (headerBytes_ > kHeaderListLimit || value.size() > kFieldLimit || name.size() > kFieldLimit) {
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

void Http2Stream::HeadComplete(bool endStream) {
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
  expectContinue_ = vantorel::http::EqualsIgnoreCase(request_[http::field::expect], "100-continue");
}

void Http2Stream::BodyArrived(const std::uint8_t* data, std::size_t size) {
  if (handlerDone_) {
    conn_.unreadStreamBytes.emplace_back(id_, size);
    return;
  }
  // What the handler has read goes before the buffer would grow: each read
  // reopens the window, so only the unread part is bounded by it (and with
  // it the buffer, however long the body).
  if (receivedOffset_ > 0 && received_.size() + size > received_.capacity()) {
    received_.erase(0, receivedOffset_);
    receivedOffset_ = 0;
  }
  received_.append(reinterpret_cast<const char*>(data), size);
  readSignal_.Notify();
}

void Http2Stream::RemoteEnded() {
  remoteEnded_ = true;
  readSignal_.Notify();
}

void Http2Stream::Closed(std::uint32_t errorCode) {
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

void Http2Stream::EndSent() {
  endBatch_ = conn_.gatheringBatch;
  if (handlerDone_ && !remoteEnded_) conn_.finishedResets.push_back(id_);
}

void Http2Stream::NotifyAll() {
  readSignal_.Notify();
  writeSignal_.Notify();
  ClientGone();
}

ssize_t Http2Stream::ReadAnswer(std::size_t length, std::uint32_t* flags) {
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

asio::awaitable<void> Http2Stream::CompleteAnswer() {
  if (!aborted_ && !closed_ && !conn_.dead) {
    if (!headWritten_) {
      response_.clear();
      co_await WriteHead(200, BodyMode::kLength, 0);
    }
    co_await Finish(nullptr);
  }
}

void Http2Stream::Release() {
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

bool Http2Stream::RequestHasBody() const {
  return !endedWithHead_ && contentLength_.value_or(1) != 0;
}

asio::awaitable<ReadResult> Http2Stream::ReadBody(asio::mutable_buffer buffer) {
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

void Http2Stream::WatchClient(std::function<void()> onGone) {
  onGone_ = std::move(onGone);
  if (clientGone()) ClientGone();
}

asio::awaitable<void> Http2Stream::StopWatching() {
  onGone_ = nullptr;
  co_return;
}

void Http2Stream::ClientGone() {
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

asio::awaitable<error_code> Http2Stream::WriteInterim(unsigned status, const http::fields& fields) {
  if (headWritten_ || status < 100 || status >= 200 || status == 101) co_return error_code{};
  if (auto ec = unusable()) co_return ec;
  if (status == 100) continueSent_ = true;
  HeaderBlock& block = LoopHeaderBlock();
  char code[4];
  block.Add(":status", StatusText(status, code));
  block.AddFields(fields, true);
  const auto& entries = block.Entries();
  int rv = nghttp2_submit_headers(conn_.session.get(), NGHTTP2_FLAG_NONE, id_, nullptr,
                                  entries.data(), entries.size(), nullptr);
  if (rv != 0) co_return asio::error::connection_reset;
  conn_.wakeWriter();
  co_return error_code{};
}

asio::awaitable<error_code> Http2Stream::WriteHead(unsigned status, BodyMode mode,
                                                   std::uint64_t length) {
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
  HeaderBlock& block = LoopHeaderBlock();
  char code[4];
  block.Add(":status", StatusText(status, code));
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
                              std::uint32_t* flags, nghttp2_data_source* source, void*) -> ssize_t {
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

asio::awaitable<error_code> Http2Stream::WriteBody(asio::const_buffer piece) {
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

asio::awaitable<error_code> Http2Stream::Finish(const http::fields* trailers) {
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

void Http2Stream::Abort() {
  dropPiece();
  if (aborted_ || closed_ || conn_.dead) return;
  aborted_ = true;
  nghttp2_submit_rst_stream(conn_.session.get(), NGHTTP2_FLAG_NONE, id_, NGHTTP2_INTERNAL_ERROR);
  conn_.wakeWriter();
  NotifyAll();
}

std::shared_ptr<Http2Stream> Http2Stream::self() {
  auto it = conn_.streams.find(id_);
  return it == conn_.streams.end() ? nullptr : it->second;
}

bool Http2Stream::clientGone() const {
  return (closed_ && (resetCode_ != NGHTTP2_NO_ERROR || endBatch_ == 0)) || conn_.dead;
}

void Http2Stream::dropPiece() {
  piece_ = {};
  pieceOffset_ = 0;
}

error_code Http2Stream::unusable() const {
  if (aborted_ || (closed_ && endBatch_ == 0) || (closed_ && resetCode_ != NGHTTP2_NO_ERROR)) {
    return asio::error::connection_reset;
  }
  if (conn_.dead) return asio::error::broken_pipe;
  return {};
}

}  // namespace vantorel::server::http2_internal
