#include "packages/client/server/http1_connection.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "packages/client/coro/nothrow.hpp"
#include "packages/client/coro/spawn.hpp"
#include "packages/client/http/ascii.hpp"
#include "packages/client/http/date.hpp"
#include "packages/client/http/head.hpp"
#include "packages/client/server/connection.hpp"
#include "packages/client/server/tls_stream.hpp"

namespace vantorel::server {
namespace {

namespace beast = boost::beast;

using coro::kNothrow;
constexpr std::size_t kHeaderLimit = 1 << 20;
// The longest field name or value the field storage can hold (its sizes are
// 16 bits wide, counting two bytes of separators).
constexpr std::size_t kFieldSizeLimit = std::numeric_limits<std::uint16_t>::max() - 2;
// The room of a connection's read buffer while a chunked body is read: a
// few TLS records.
constexpr std::size_t kBodyReadBuffer = 64 << 10;
// The most room a connection keeps in its read buffer between requests.
constexpr std::size_t kIdleReadBuffer = 4 << 10;
// Unread request body the connection discards to stay reusable.
constexpr std::uint64_t kDrainLimit = 256 << 10;

// Appends a whole answer head, room for it reserved at once: it is built for
// every answer.
void appendHead(std::string& out, unsigned status, const http::fields& fields) {
  std::string_view reason =
      status == 103 ? "Early Hints" : http::obsolete_reason(static_cast<http::status>(status));
  if (reason == "<unknown-status>") reason = {};
  // "HTTP/1.1 nnn " ... "\r\n" "\r\n"
  out.reserve(out.size() + reason.size() + 18 + vantorel::http::FieldLinesSize(fields));
  vantorel::http::AppendStatusLine(out, status, reason);
  vantorel::http::AppendFields(out, fields);
  out += "\r\n";
}

// A protocol error answered by the server itself, after which it closes.
std::string errorAnswer(std::string_view status, std::string_view detail = {}) {
  std::string out = "HTTP/1.1 ";
  out += status;
  out += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  out += status;
  if (!detail.empty()) {
    out += ": ";
    out += detail;
  }
  return out;
}

// True when a field's line is continued on the next one (obsolete line
// folding: a line break followed by a space or tab). `name` points into the
// bytes being parsed, where the field's first line ends with a line feed and
// the parser has already looked at the byte after it.
bool continuesOnNextLine(beast::string_view name) {
  const char* p = name.data() + name.size();
  while (*p != '\n') ++p;
  return p[1] == ' ' || p[1] == '\t';
}

// The request parser, checking every field (of the head and of the trailers)
// before it is stored: a name or value too large for the field storage is
// over the header limit (the storage would throw), and a folded field is
// malformed (a folded line can hide a field from the next reader).
class RequestParser final : public http::request_parser<http::buffer_body> {
 private:
  void on_field_impl(http::field name, beast::string_view nameString, beast::string_view value,
                     error_code& ec) override {
    if (nameString.size() > kFieldSizeLimit || value.size() > kFieldSizeLimit) {
      ec = http::error::header_limit;
      return;
    }
    if (continuesOnNextLine(nameString)) {
      ec = http::error::bad_value;
      return;
    }
    get().insert(name, nameString, value);
  }
};

// The answer to a request whose Transfer-Encoding leaves its framing in
// doubt, empty when the framing is sound. Only a single "chunked" as the
// final coding delimits a request body: a request that does not end in it,
// applies it twice or comes from an HTTP/1.0 client cannot be framed (400);
// one that names another coding before it is not understood (501).
std::string transferEncodingFault(const http::request_header<>& request) {
  auto [begin, end] = request.equal_range(http::field::transfer_encoding);
  if (begin == end) return {};
  auto badRequest = [] { return errorAnswer("400 Bad Request", "invalid Transfer-Encoding"); };
  if (request.version() < 11) return badRequest();
  std::vector<std::string_view> codings;
  for (auto it = begin; it != end; ++it) {
    std::string_view rest = it->value();
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      std::string_view coding = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      std::size_t first = coding.find_first_not_of(" \t");
      if (first == std::string_view::npos) continue;  // empty list element
      coding = coding.substr(first, coding.find_last_not_of(" \t") - first + 1);
      codings.push_back(coding);
    }
  }
  if (codings.empty() || !vantorel::http::EqualsIgnoreCase(codings.back(), "chunked")) {
    return badRequest();
  }
  for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
    if (vantorel::http::EqualsIgnoreCase(codings[i], "chunked")) return badRequest();
  }
  if (codings.size() > 1) return errorAnswer("501 Not Implemented", "unsupported transfer coding");
  return {};
}

// The HTTP/1.1 side of an Exchange: one request read from the connection and
// its answer written back, in the connection's coroutine.
class Http1Exchange final : public Exchange, public TunnelStream {
 public:
  Http1Exchange(Connection& conn, RequestParser& parser) : conn_(conn), parser_(parser) {
    const auto& request = parser_.get();
    headFields_ = static_cast<std::size_t>(std::distance(request.begin(), request.end()));
    keepAlive_ = request.keep_alive();
    http10_ = request.version() < 11;
    auto expect = request[http::field::expect];
    expectContinue_ = !http10_ && vantorel::http::EqualsIgnoreCase(expect, "100-continue");
    // A body of declared length needs no parsing: it is read past the parser.
    if (!parser_.is_done() && !parser_.chunked() && parser_.content_length()) {
      lengthLeft_ = *parser_.content_length();
    }
  }

  const http::request_header<>& Request() const override { return parser_.get(); }
  const std::string& RemoteAddress() const override { return conn_.remoteAddress; }
  const std::string& RemoteIp() const override { return conn_.remoteIp; }
  bool RequestHasBody() const override { return !bodyDone(); }
  std::optional<std::uint64_t> RequestContentLength() const override {
    auto length = parser_.content_length();
    if (!length) return std::nullopt;
    return *length;
  }

  asio::awaitable<ReadResult> ReadBody(asio::mutable_buffer buffer) override {
    if (bodyDone() || buffer.size() == 0) co_return ReadResult{};
    if (expectContinue_ && !continueSent_) {
      continueSent_ = true;
      co_await conn_.WriteRaw("HTTP/1.1 100 Continue\r\n\r\n");
    }
    ReadResult result =
        lengthLeft_ ? co_await readLengthBody(buffer) : co_await readChunkedBody(buffer);
    if (result.first) {
      bodyFailed_ = true;
    } else if (bodyDone()) {
      if (parser_.is_done()) takeTrailers();
      // The connection's bytes no longer belong to the body: a watch asked
      // for meanwhile can begin.
      if (pendingWatch_) startWatch(std::exchange(pendingWatch_, nullptr));
    }
    co_return result;
  }

  const http::fields& RequestTrailers() const override { return trailers_; }

  void WatchClient(std::function<void()> onGone) override {
    if (watching_) return;
    // While the body is unread, bytes on the connection belong to it: the
    // watch begins once ReadBody has reached the body's end.
    if (!bodyDone()) {
      pendingWatch_ = std::move(onGone);
      return;
    }
    startWatch(std::move(onGone));
  }

  asio::awaitable<void> StopWatching() override {
    pendingWatch_ = nullptr;
    // Cleared before anything else: a watch read that has completed but whose handler has not
    // run yet must not reach the watcher any more.
    onGone_ = nullptr;
    if (!watching_) co_return;
    // A read that completes from bytes already in hand (pipelined requests the TLS stream holds)
    // is not waiting on the cancellation slot when the cancel goes out: the flag stops its
    // handler from reading on.
    stopping_ = true;
    watchSignal_.emit(asio::cancellation_type::terminal);
    if (watching_) co_await watchDone_->async_wait(kNothrow);
  }

  http::fields& ResponseHeaders() override { return response_; }

  asio::awaitable<error_code> WriteInterim(unsigned status, const http::fields& fields) override {
    // HTTP/1.0 clients do not know interim answers.
    if (http10_ || headWritten_) co_return error_code{};
    if (status == 100) continueSent_ = true;
    std::string text;
    appendHead(text, status, fields);
    auto [ec, n] = co_await asio::async_write(conn_.stream, asio::buffer(text), kNothrow);
    co_return ec;
  }

  asio::awaitable<error_code> WriteHead(unsigned status, BodyMode mode,
                                        std::uint64_t length) override {
    headWritten_ = true;
    bool bodyAllowed = status >= 200 && status != 204 && status != 304;
    bool head = parser_.get().method() == http::verb::head;
    if (status == 101) {
      upgraded_ = true;
      mode = BodyMode::kNone;
    }
    // After a malformed body the rest of the connection's bytes cannot be
    // framed: this answer is its last.
    if (bodyFailed_) closeAfter_ = true;
    if (status >= 200 && response_.count(http::field::date) == 0) {
      response_.set(http::field::date, vantorel::http::DateNow());
    }
    mode_ = mode;
    writeBody_ = false;
    if (mode == BodyMode::kLength) {
      response_.set(http::field::content_length, std::to_string(length));
      remaining_ = length;
      writeBody_ = bodyAllowed && !head;
    } else if (mode == BodyMode::kUnknown && bodyAllowed && !head) {
      writeBody_ = true;
      if (http10_) {
        closeAfter_ = true;  // the end of the body is the end of the connection
      } else {
        chunked_ = true;
        response_.set(http::field::transfer_encoding, "chunked");
      }
    }
    if (!upgraded_) {
      if (!keepAlive_ || closeAfter_ || conn_.loop->shuttingDown) {
        closeAfter_ = true;
        response_.set(http::field::connection, "close");
      } else if (http10_) {
        response_.set(http::field::connection, "keep-alive");
      }
    }
    appendHead(pendingHead_, status, response_);
    // Streams and switches show their head at once; other heads go out with
    // the first piece of the body.
    if (upgraded_ || chunked_ || (closeAfter_ && writeBody_)) co_return co_await flushHead();
    co_return error_code{};
  }

  asio::awaitable<error_code> WriteBody(asio::const_buffer piece) override {
    if (!writeBody_ || piece.size() == 0) co_return error_code{};
    if (mode_ == BodyMode::kLength) {
      if (piece.size() > remaining_) co_return fail(http::error::body_limit);
      remaining_ -= piece.size();
    }
    char chunkHeader[24];
    std::size_t headerSize = 0;
    if (chunked_) {
      headerSize = std::snprintf(chunkHeader, sizeof(chunkHeader), "%zx\r\n", piece.size());
    }
    std::array<asio::const_buffer, 4> buffers{asio::buffer(pendingHead_),
                                              asio::buffer(chunkHeader, headerSize), piece,
                                              asio::buffer("\r\n", chunked_ ? 2 : 0)};
    auto [ec, n] = co_await asio::async_write(conn_.stream, buffers, kNothrow);
    pendingHead_.clear();
    if (ec) co_return fail(ec);
    co_return error_code{};
  }

  asio::awaitable<error_code> Finish(const http::fields* trailers) override {
    if (finished_) co_return error_code{};
    finished_ = true;
    if (chunked_) {
      std::string last = vantorel::http::LastChunk(trailers);
      std::array<asio::const_buffer, 2> buffers{asio::buffer(pendingHead_), asio::buffer(last)};
      auto [ec, n] = co_await asio::async_write(conn_.stream, buffers, kNothrow);
      pendingHead_.clear();
      if (ec) co_return fail(ec);
    } else if (auto ec = co_await flushHead()) {
      co_return ec;
    }
    if (mode_ == BodyMode::kLength && writeBody_ && remaining_ > 0) {
      // Fewer bytes than announced: only closing tells the client.
      co_return fail(http::error::partial_message);
    }
    co_return error_code{};
  }

  void Abort() override {
    aborted_ = true;
    conn_.Close();
  }

  bool HeadWritten() const override { return headWritten_; }
  bool CanUpgrade() const override { return true; }
  TunnelStream* Tunnel() override { return upgraded_ ? this : nullptr; }
  asio::any_io_executor Executor() const override { return conn_.stream.get_executor(); }

  asio::awaitable<ReadResult> ReadSome(asio::mutable_buffer buffer) override {
    if (conn_.buffer.size() > 0) {
      std::size_t n = asio::buffer_copy(buffer, conn_.buffer.data());
      conn_.buffer.consume(n);
      co_return ReadResult{{}, n};
    }
    auto [ec, n] = co_await conn_.stream.async_read_some(buffer, kNothrow);
    co_return ReadResult{ec, n};
  }

  asio::awaitable<error_code> Write(asio::const_buffer buffer) override {
    auto [ec, n] = co_await asio::async_write(conn_.stream, buffer, kNothrow);
    co_return ec;
  }

  void Close() override {
    aborted_ = true;
    conn_.Close();
  }

  // Completes an answer the handler left open and tells whether the
  // connection can carry another request.
  asio::awaitable<bool> Complete() {
    // The handler is gone: discarding the body must not begin its watch.
    pendingWatch_ = nullptr;
    if (aborted_ || upgraded_) co_return false;
    if (!headWritten_) {
      response_.clear();
      co_await WriteHead(200, BodyMode::kLength, 0);
    }
    if (auto ec = co_await Finish(nullptr)) co_return false;
    if (closeAfter_ || !keepAlive_ || bodyFailed_) co_return false;
    if (bodyDone()) co_return true;
    co_return co_await discardBody();
  }

 private:
  bool bodyDone() const { return lengthLeft_ ? *lengthLeft_ == 0 : parser_.is_done(); }

  // A body of declared length: the bytes that came with the head first, then
  // reads straight into the caller's buffer, each as large as what arrived.
  asio::awaitable<ReadResult> readLengthBody(asio::mutable_buffer buffer) {
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), *lengthLeft_));
    auto* data = static_cast<char*>(buffer.data());
    std::size_t got = 0;
    if (conn_.buffer.size() > 0) {
      got = asio::buffer_copy(asio::buffer(data, want), conn_.buffer.data());
      conn_.buffer.consume(got);
      // Records that have arrived meanwhile join the piece; a failure shows
      // in the next read.
      error_code ignored;
      got += conn_.stream.ReadAvailable(asio::buffer(data + got, want - got), ignored);
    } else {
      // What has arrived is taken at once; only an empty read waits.
      error_code ec;
      got = conn_.stream.ReadAvailable(asio::buffer(data, want), ec);
      std::size_t n = got;
      if (got == 0 && !ec) {
        std::tie(ec, n) = co_await conn_.stream.async_read_some(asio::buffer(data, want), kNothrow);
      }
      // The end of the connection within the body is the parser's error for it.
      if (ec == asio::error::eof) ec = http::error::partial_message;
      if (ec) co_return ReadResult{ec, 0};
      got = n;
    }
    *lengthLeft_ -= got;
    co_return ReadResult{{}, got};
  }

  // A chunked body goes through the parser, which takes the framing out.
  // The parser takes what is buffered for as long as the caller's buffer
  // has room, and records that have already arrived join the piece; only an
  // empty piece waits for the client. Reads fill the connection's buffer,
  // which has room for a few records while the body is read (it is given
  // back when the connection waits for its next request).
  asio::awaitable<ReadResult> readChunkedBody(asio::mutable_buffer buffer) {
    auto& body = parser_.get().body();
    body.data = buffer.data();
    body.size = buffer.size();
    auto got = [&] { return buffer.size() - body.size; };
    auto room = [&] {
      conn_.buffer.reserve(kBodyReadBuffer);
      return conn_.buffer.prepare(std::max<std::size_t>(
          conn_.buffer.capacity() - conn_.buffer.size(), kBodyReadBuffer / 2));
    };
    for (;;) {
      error_code ec;
      while (!parser_.is_done() && body.size > 0) {
        if (conn_.buffer.size() == 0) {
          if (got() == 0) break;
          error_code ignored;  // a failure shows in the next read
          std::size_t n = conn_.stream.ReadAvailable(room(), ignored);
          conn_.buffer.commit(n);
          if (n == 0) break;
        }
        std::size_t used = parser_.put(conn_.buffer.data(), ec);
        conn_.buffer.consume(used);
        if (ec || used == 0) break;
      }
      if (ec == http::error::need_more || ec == http::error::need_buffer) ec = {};
      if (ec || got() > 0 || parser_.is_done()) {
        body.data = nullptr;
        co_return ReadResult{ec, got()};
      }
      auto [rec, n] = co_await conn_.stream.async_read_some(room(), kNothrow);
      conn_.buffer.commit(n);
      if (rec == asio::error::eof) {
        // The end of the connection: complete only where the body may end so.
        parser_.put_eof(rec);
        if (!rec && !parser_.is_done()) rec = http::error::partial_message;
      }
      if (rec) {
        body.data = nullptr;
        co_return ReadResult{rec, got()};
      }
    }
  }

  // Discards what the handler left of the request body, up to a limit. A
  // coroutine of its own, so that its scratch buffer is allocated only when
  // there is a body left to discard.
  asio::awaitable<bool> discardBody() {
    std::uint64_t discarded = 0;
    std::array<char, 8192> scratch;
    while (!bodyDone()) {
      auto [ec, n] = co_await ReadBody(asio::buffer(scratch));
      discarded += n;
      if (ec || discarded > kDrainLimit) co_return false;
    }
    co_return true;
  }

  asio::awaitable<error_code> flushHead() {
    if (pendingHead_.empty()) co_return error_code{};
    auto [ec, n] = co_await asio::async_write(conn_.stream, asio::buffer(pendingHead_), kNothrow);
    pendingHead_.clear();
    if (ec) co_return fail(ec);
    co_return error_code{};
  }

  void startWatch(std::function<void()> onGone) {
    watching_ = true;
    stopping_ = false;
    onGone_ = std::move(onGone);
    watchDone_.emplace(conn_.stream.get_executor(), asio::steady_timer::time_point::max());
    armWatch();
  }

  // One read on the client's connection at a time; bytes of a next request
  // are kept in the connection's buffer.
  void armWatch() {
    if (conn_.buffer.size() >= kHeaderLimit) {
      // No room for more of the next request: the watch ends here.
      watching_ = false;
      watchDone_->cancel();
      return;
    }
    conn_.stream.async_read_some(
        conn_.buffer.prepare(4096),
        asio::bind_cancellation_slot(watchSignal_.slot(), [this](error_code ec, std::size_t n) {
          conn_.buffer.commit(n);
          if (!ec && !stopping_) return armWatch();
          watching_ = false;
          if (ec && ec != asio::error::operation_aborted) clientGone();
          watchDone_->cancel();
        }));
  }

  // Tells the watcher, if any, that the client went away. What the watcher throws is a fault of
  // the handler: it is logged here, in the loop, and the client is gone anyway.
  void clientGone() noexcept {
    auto onGone = std::exchange(onGone_, nullptr);
    if (!onGone) return;
    try {
      onGone();
    } catch (...) {
      std::exception_ptr fault = std::current_exception();
      try {
        coro::LogEscaped("http: panic serving " + conn_.remoteAddress, fault);
      } catch (...) {
        // Nothing left to report with.
      }
    }
  }

  // The parser adds the fields after a chunked body to the request's own; they are the ones
  // past the head's.
  void takeTrailers() {
    std::size_t index = 0;
    for (const auto& field : parser_.get()) {
      if (index++ >= headFields_) trailers_.insert(field.name_string(), field.value());
    }
  }

  error_code fail(error_code ec) {
    Abort();
    return ec;
  }

  Connection& conn_;
  RequestParser& parser_;
  // What is left of a body of declared length; empty for a chunked one.
  std::optional<std::uint64_t> lengthLeft_;
  std::size_t headFields_ = 0;
  http::fields trailers_;
  http::fields response_;
  std::string pendingHead_;
  BodyMode mode_ = BodyMode::kNone;
  std::uint64_t remaining_ = 0;
  bool keepAlive_ = false;
  bool http10_ = false;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  bool headWritten_ = false;
  bool writeBody_ = false;
  bool chunked_ = false;
  bool closeAfter_ = false;
  bool finished_ = false;
  bool upgraded_ = false;
  bool aborted_ = false;
  bool bodyFailed_ = false;
  bool watching_ = false;
  // StopWatching has begun: the watch read in progress is the last.
  bool stopping_ = false;
  // A watch asked for before the body was read, begun at its end.
  std::function<void()> pendingWatch_;
  std::function<void()> onGone_;
  asio::cancellation_signal watchSignal_;
  std::optional<asio::steady_timer> watchDone_;
};

bool isHttpParseError(const error_code& ec) {
  return ec.category() == make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace

asio::awaitable<void> ServeRequests(Connection& conn) {
  bool first = true;
  for (;;) {
    conn.state->phase = first ? ConnectionState::Phase::kNew : ConnectionState::Phase::kIdle;
    if (!first && conn.loop->shuttingDown) co_return;
    RequestParser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    // The first request's head is timed from the connection's start.
    if (!first) conn.StartDeadline(conn.loop->limits.idle);
    // A connection waiting for its next request keeps no more of a read
    // buffer than the bytes it already holds: the room a body needed goes back.
    if (conn.buffer.size() == 0 || conn.buffer.capacity() > kIdleReadBuffer) {
      conn.buffer.shrink_to_fit();
    }
    auto [ec, n] = co_await http::async_read_header(conn.stream, conn.buffer, parser, kNothrow);
    conn.StopDeadline();
    if (ec == http::error::header_limit) {
      co_await conn.WriteRaw(errorAnswer("431 Request Header Fields Too Large"));
      co_return;
    }
    if (isHttpParseError(ec)) {
      co_await conn.WriteRaw(errorAnswer("400 Bad Request"));
      co_return;
    }
    if (ec) co_return;
    first = false;
    conn.state->phase = ConnectionState::Phase::kActive;
    conn.state->graceTimer.reset();

    const auto& request = parser.get();
    std::size_t hosts = request.count(http::field::host);
    if (hosts > 1 || (hosts == 0 && request.version() >= 11)) {
      co_await conn.WriteRaw(errorAnswer(
          "400 Bad Request", hosts > 1 ? "too many Host headers" : "missing required Host header"));
      co_return;
    }
    if (auto fault = transferEncodingFault(request); !fault.empty()) {
      co_await conn.WriteRaw(fault);
      co_return;
    }
    Http1Exchange exchange(conn, parser);
    std::exception_ptr fault;
    try {
      co_await conn.loop->handler->Serve(exchange);
    } catch (...) {
      fault = std::current_exception();
    }
    // The watcher points into the handler, which is over: the watch ends (its read done) before
    // the exchange goes, however the handler ended. A fault then ends the connection.
    co_await exchange.StopWatching();
    if (fault) std::rethrow_exception(fault);
    if (!co_await exchange.Complete()) co_return;
  }
}

}  // namespace vantorel::server
