#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "packages/client/backend/answer_parser.hpp"
#include "packages/client/backend/exchange.hpp"
#include "packages/client/backend/http2.hpp"
#include "packages/client/backend/transport.hpp"
#include "packages/client/coro/nothrow.hpp"
#include "packages/client/http/head.hpp"

namespace vantorel::backend {
namespace {

namespace http = beast::http;
using coro::kNothrow;
// The largest answer head taken.
constexpr std::size_t kHeadLimit = 1 << 20;
// Answer bytes read at once. An answer of declared length takes a buffer no larger than its body.
// A piece stays in use until the client has taken it, so with many HTTP/2 streams in flight this
// size is what each of them holds; it is one DATA frame of HTTP/2's default size.
constexpr std::size_t kPiece = 16 * 1024;
// The smallest buffer taken for a body of unknown length (the size of a typical read).
constexpr std::size_t kMinPiece = 4096;
// Full-size piece buffers an event loop keeps between uses.
constexpr std::size_t kSparePieces = 32;

// The buffer an answer's piece is read into. An exchange holds one only while a piece moves (from
// the read until the caller asks for the next piece), so that the many exchanges of a busy proxy
// that wait for their backend hold none; full-size buffers go back to their loop's spares.
class PieceBuffer {
 public:
  PieceBuffer() = default;
  PieceBuffer(const PieceBuffer&) = delete;
  PieceBuffer& operator=(const PieceBuffer&) = delete;
  ~PieceBuffer() { Release(); }

  char* get() const { return data_.get(); }
  std::size_t size() const { return size_; }
  explicit operator bool() const { return data_ != nullptr; }

  // Takes a buffer of at least `size` (1 to kPiece) bytes: a spare when the loop has one, else one
  // of that size. The contents are unspecified.
  void Take(std::size_t size) {
    Release();
    ++heldCount();
    auto& spares = sparePieces();
    if (!spares.empty()) {
      data_ = std::move(spares.back());
      spares.pop_back();
      size_ = kPiece;
      return;
    }
    data_ = std::make_unique_for_overwrite<char[]>(size);
    size_ = size;
  }

  void Release() {
    if (!data_) return;
    --heldCount();
    if (size_ == kPiece && sparePieces().size() < kSparePieces) {
      sparePieces().push_back(std::move(data_));
    }
    data_.reset();
    size_ = 0;
  }

  // Buffers taken and not yet given back on this thread.
  static std::size_t Held() { return heldCount(); }

 private:
  static std::vector<std::unique_ptr<char[]>>& sparePieces() {
    thread_local std::vector<std::unique_ptr<char[]>> spares;
    return spares;
  }
  static std::size_t& heldCount() {
    thread_local std::size_t held = 0;
    return held;
  }

  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

// One exchange on an HTTP/1.1 connection: the head written as text (in the absolute form through
// an HTTP proxy, which also gets the connection's Proxy-Authorization), the body with
// Content-Length or chunked framing, and the answer read by Beast's parser. A body of declared
// length is read past the parser, straight from the connection.
class Http1Exchange final : public Exchange {
 public:
  explicit Http1Exchange(Connection& connection) : connection_(&connection) {}

  asio::awaitable<beast::error_code> WriteHead(const RequestHead& head, bool flush) override {
    isHead_ = head.method == "HEAD";
    chunked_ = head.body == RequestBody::kChunked;
    requestComplete_ =
        head.body == RequestBody::kNone || (head.body == RequestBody::kLength && head.length == 0);
    writeHead(head);
    if (!flush && !requestComplete_) co_return beast::error_code{};
    co_return co_await write(std::array<asio::const_buffer, 1>{asio::buffer(head_)});
  }

  asio::awaitable<beast::error_code> WriteBody(asio::const_buffer piece) override {
    if (piece.size() == 0) co_return beast::error_code{};
    char chunkHeader[24];
    std::size_t chunkHeaderSize = 0;
    if (chunked_) {
      chunkHeaderSize = static_cast<std::size_t>(
          std::snprintf(chunkHeader, sizeof(chunkHeader), "%zx\r\n", piece.size()));
    }
    std::string_view chunkEnd = chunked_ ? "\r\n" : "";
    co_return co_await write(std::array<asio::const_buffer, 4>{
        asio::buffer(head_), asio::buffer(chunkHeader, chunkHeaderSize), piece,
        asio::buffer(chunkEnd)});
  }

  asio::awaitable<beast::error_code> FinishBody(const http::fields* trailers) override {
    std::string last;
    if (chunked_) last = vantorel::http::LastChunk(trailers);
    auto ec =
        co_await write(std::array<asio::const_buffer, 2>{asio::buffer(head_), asio::buffer(last)});
    if (!ec) requestComplete_ = true;
    co_return ec;
  }

  bool Sent() const override { return sent_; }

  asio::awaitable<beast::error_code> ReadHead() override {
    if (connection_ == nullptr) co_return asio::error::operation_aborted;
    parser_.emplace();
    parser_->body_limit(boost::none);
    parser_->header_limit(kHeadLimit);
    if (isHead_) parser_->skip(true);
    auto [ec, n] = co_await http::async_read_header(connection_->GetStream(),
                                                    connection_->ReadAhead(), *parser_, kNothrow);
    if (ec) co_return ec;
    unsigned status = parser_->get().result_int();
    // Three digits below 100 make neither an interim answer nor a final one.
    if (status < 100) co_return http::error::bad_status;
    if (status < 200 && status != 101) co_return beast::error_code{};
    headFieldCount_ =
        static_cast<std::size_t>(std::distance(parser_->get().begin(), parser_->get().end()));
    if (parser_->is_done()) {
      answerEnded();
    } else if (!parser_->chunked() && parser_->content_length()) {
      remaining_ = *parser_->content_length();
    }
    co_return beast::error_code{};
  }

  const http::response_header<>& Head() const override { return parser_->get(); }

  std::optional<std::uint64_t> BodyLength() const override {
    auto length = parser_->content_length();
    if (!length || parser_->chunked()) return std::nullopt;
    return *length;
  }

  asio::awaitable<Piece> ReadBody() override {
    if (consumeAhead_ > 0) {
      connection_->ReadAhead().consume(consumeAhead_);
      consumeAhead_ = 0;
    }
    if (complete_) co_return Piece{};
    if (readError_) co_return Piece{readError_, {}};
    if (connection_ == nullptr) co_return Piece{asio::error::operation_aborted, {}};
    if (remaining_) co_return co_await readLength();
    co_return co_await readParsed();
  }

  const http::fields& Trailers() const override { return trailers_; }
  bool AnswerComplete() const override { return complete_; }

  bool Retryable() const override {
    bool answered = (parser_ && parser_->got_some()) ||
                    (connection_ != nullptr && connection_->ReadAhead().size() > 0);
    return connection_ != nullptr && connection_->Reused() && !answered;
  }
  bool Reusable() const override { return reusable_; }

  void Cancel() override {
    if (connection_ != nullptr) connection_->GetStream().Close();
  }

 private:
  // The head as text, in the order: request line, Host, the fields, framing, Proxy-Authorization,
  // Accept-Encoding.
  void writeHead(const RequestHead& head) {
    bool viaProxy = connection_->ViaHttpProxy();
    std::size_t size = head.method.size() + head.target.size() + head.authority.size() + 96;
    for (const auto& [name, value] : head.fields) {
      size += vantorel::http::FieldLineSize(name, value);
    }
    head_.clear();
    head_.reserve(size);
    head_.append(head.method);
    head_ += ' ';
    if (viaProxy) {
      // The absolute form; without a path it stands for "*".
      head_.append(head.scheme);
      head_ += "://";
      head_.append(head.authority);
      if (head.target != "*") head_.append(head.target);
    } else {
      head_.append(head.target);
    }
    head_ += " HTTP/1.1\r\nHost: ";
    head_.append(head.authority);
    head_ += "\r\n";
    auto field = [this](std::string_view name, std::string_view value) {
      vantorel::http::AppendField(head_, name, value);
    };
    for (const auto& [name, value] : head.fields) field(name, value);
    if (head.body == RequestBody::kLength) {
      field("Content-Length", std::to_string(head.length));
    } else if (head.body == RequestBody::kChunked) {
      field("Transfer-Encoding", "chunked");
      if (!head.trailerNames.empty()) field("Trailer", head.trailerNames);
    }
    if (viaProxy && !connection_->ProxyAuthorization().empty()) {
      field("Proxy-Authorization", connection_->ProxyAuthorization());
    }
    if (head.acceptGzip) field("Accept-Encoding", "gzip");
    head_ += "\r\n";
  }

  // Writes `pieces`; a head still waiting goes first (it is the first of them) and is gone after.
  template <class Pieces>
  asio::awaitable<beast::error_code> write(const Pieces& pieces) {
    if (connection_ == nullptr) co_return asio::error::operation_aborted;
    if (asio::buffer_size(pieces) == 0) co_return beast::error_code{};
    auto [ec, n] = co_await asio::async_write(connection_->GetStream(), pieces, kNothrow);
    sent_ = sent_ || n > 0;
    head_.clear();
    co_return ec;
  }

  // A body of declared length: first the bytes that came with the head (for a small answer,
  // usually all of it), then reads straight into one buffer of at most a piece.
  asio::awaitable<Piece> readLength() {
    beast::flat_buffer& ahead = connection_->ReadAhead();
    std::uint64_t remaining = *remaining_;
    if (ahead.size() > 0) {
      if (ahead.size() >= remaining) {
        // The whole rest came with the head: it leaves with the buffer that holds it, so that the
        // connection is free before the caller has used the piece.
        std::swap(tail_, ahead);
        ahead.reserve(std::min(tail_.capacity(), Connection::kReadSize));
        remaining_ = 0;
        answerEnded(tail_.size() == remaining);
        co_return Piece{{}, asio::buffer(tail_.data().data(), static_cast<std::size_t>(remaining))};
      }
      consumeAhead_ = ahead.size();
      remaining_ = remaining - ahead.size();
      co_return Piece{{}, asio::buffer(ahead.data().data(), consumeAhead_)};
    }
    auto [ec, got] = co_await readDirect(remaining);
    if (got > 0) {
      remaining_ = remaining - got;
      if (*remaining_ == 0) answerEnded();
      if (ec && *remaining_ > 0) readError_ = ec;
      co_return Piece{{}, asio::buffer(buffer_.get(), got)};
    }
    if (!ec) ec = http::error::partial_message;
    readError_ = ec;
    co_return Piece{ec, {}};
  }

  // Any other body (chunked, or until the connection closes): through the parser, one read at a
  // time so that each piece reaches the caller as it comes. The piece buffer is taken once body
  // bytes are in hand (the parser asks for room), sized to them, and given back before the
  // exchange waits for the backend again: a stream that waits (an event stream, a slow backend)
  // holds none.
  asio::awaitable<Piece> readParsed() {
    auto& body = parser_->get().body();
    beast::flat_buffer& ahead = connection_->ReadAhead();
    if (ahead.size() == 0 || ahead.size() > buffer_.size()) buffer_.Release();
    for (;;) {
      if (parser_->is_done()) {
        answerEnded();
        co_return Piece{};
      }
      std::size_t size = buffer_.size();
      // Without a buffer the parser stops at the first body byte, asking for one.
      body.data = buffer_.get();
      body.size = size;
      auto [ec, unused] =
          co_await http::async_read_some(connection_->GetStream(), ahead, *parser_, kNothrow);
      std::size_t got = size - body.size;
      body.data = nullptr;
      if (ec == http::error::need_buffer) {
        ec = {};
        if (!buffer_) {
          bufferFor(std::max(ahead.size(), kMinPiece));
          continue;
        }
      }
      if (ec) readError_ = ec;
      if (got > 0) co_return Piece{{}, asio::buffer(buffer_.get(), got)};
      if (ec) co_return Piece{ec, {}};
    }
  }

  // Reads at most `remaining` bytes from the connection into the piece buffer. Over plain TCP an
  // exchange whose backend has sent nothing yet waits for it without a buffer. Through TLS, whose
  // records may already hold bytes, it reads with the buffer at once; so it does on Windows, where
  // a wait for readiness would go through Asio's select thread rather than the completion port.
  asio::awaitable<std::pair<beast::error_code, std::size_t>> readDirect(std::uint64_t remaining) {
    buffer_.Release();
    std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kPiece));
    Stream& stream = connection_->GetStream();
#ifdef _WIN32
    constexpr bool kWaitForReadiness = false;
#else
    constexpr bool kWaitForReadiness = true;
#endif
    if (stream.Tls() || !kWaitForReadiness) {
      buffer_.Take(size);
      auto [ec, got] = co_await stream.async_read_some(asio::buffer(buffer_.get(), size), kNothrow);
      co_return std::pair{ec, got};
    }
    auto& socket = stream.Tcp().socket();
    beast::error_code ec;
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    // Bytes already there are read at once; only an empty socket is waited for.
    while (!ec) {
      buffer_.Take(size);
      std::size_t got = socket.read_some(asio::buffer(buffer_.get(), size), ec);
      if (ec != asio::error::would_block) co_return std::pair{ec, got};
      buffer_.Release();
      std::tie(ec) = co_await socket.async_wait(asio::socket_base::wait_read, kNothrow);
    }
    co_return std::pair{ec, std::size_t{0}};
  }

  void bufferFor(std::size_t want) {
    if (!buffer_) buffer_.Take(std::clamp<std::size_t>(want, 1, kPiece));
  }

  // The answer is complete: whether the connection may be reused is settled now, and the
  // exchange no longer touches it (it may go back to the pool before the last piece is used).
  void answerEnded(bool nothingAfter = true) {
    if (complete_) return;
    complete_ = true;
    const auto& answer = parser_->get();
    reusable_ = requestComplete_ && nothingAfter && answer.keep_alive() && !parser_->need_eof();
    // Fields that arrived after the head are the trailers.
    std::size_t index = 0;
    for (const auto& field : answer) {
      if (index++ >= headFieldCount_) trailers_.insert(field.name_string(), field.value());
    }
    // The buffer stays: it may hold the last piece.
    connection_ = nullptr;
  }

  Connection* connection_;
  std::string head_;  // the head while it waits for the body's first piece
  bool isHead_ = false;
  bool chunked_ = false;
  bool requestComplete_ = false;
  bool sent_ = false;

  std::optional<AnswerParser<http::buffer_body>> parser_;
  std::size_t headFieldCount_ = 0;
  std::optional<std::uint64_t> remaining_;  // of a body of declared length
  std::size_t consumeAhead_ = 0;            // bytes of the connection's buffer handed out
  beast::flat_buffer tail_;                 // the last piece, when it came with the head
  PieceBuffer buffer_;
  beast::error_code readError_;
  http::fields trailers_;
  bool complete_ = false;
  bool reusable_ = false;
};

}  // namespace

std::size_t HeldPieceBuffers() { return PieceBuffer::Held(); }

std::shared_ptr<Exchange> Exchange::Open(Connection& connection) {
  if (connection.GetStream().h2_) return connection.GetStream().h2_;
  return std::make_shared<Http1Exchange>(connection);
}

}  // namespace vantorel::backend
