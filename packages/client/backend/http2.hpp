#pragma once

#include <nghttp2/nghttp2.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "packages/client/backend/answer_parser.hpp"
#include "packages/client/backend/exchange.hpp"
#include "packages/client/backend/transport.hpp"
#include "packages/client/coro/wake_signal.hpp"

namespace vantorel::backend {

class Http2Channel;

// One HTTP/2 connection to a TLS backend that chose "h2" by ALPN, shared by the requests of one
// Transport: each request is a stream of its own (an Http2Channel). A reader and a writer
// coroutine pump the nghttp2 client session over the TLS stream; each holds the session alive
// while it runs. Owned jointly by the Transport's pool and the channels of its streams; used on
// the Transport's event loop only.
class Http2Session : public std::enable_shared_from_this<Http2Session> {
 public:
  // Called (posted to the loop) when the session became idle, went away or failed.
  using OnChange = std::function<void()>;

  // Takes over `connection`, whose TLS handshake chose "h2", and starts the session. Fails when
  // nghttp2 cannot set it up.
  static errors::Result<std::shared_ptr<Http2Session>> Start(std::unique_ptr<Connection> connection,
                                                             runtime::Clock& clock,
                                                             OnChange onChange);
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Takes new streams: not failed, not told to go away, below the backend's stream limit.
  bool HasCapacity() const;
  // Failed or closed: carries nothing any more.
  bool Dead() const { return dead_; }
  // Alive with no stream in use; since when.
  bool Idle() const { return !dead_ && !goingAway_ && channels_ == 0; }
  runtime::Clock::TimePoint IdleSince() const { return idleSince_; }
  // A connection object for one new request on this session.
  std::unique_ptr<Connection> OpenStream();
  // Closes the connection; streams in use fail.
  void Close();

  // nghttp2's entry points into sessions and their channels.
  struct Callbacks;
  // The callback that gives nghttp2 a channel's request body (the data source is the channel).
  static nghttp2_data_source_read_callback BodyReader();

  // For tests: when set, called at the named places of the pumps ("reader") and of nghttp2's
  // callbacks ("header callback") of every session; it may throw to imitate a fault there. Set it
  // while no session runs.
  static inline std::function<void(const char* where)> faultHook;

 private:
  friend class Http2Channel;

  Http2Session(std::unique_ptr<Connection> connection, runtime::Clock& clock, OnChange onChange);
  asio::awaitable<void> readLoop(std::shared_ptr<Http2Session> self);
  asio::awaitable<void> writeLoop(std::shared_ptr<Http2Session> self);
  void fail(const beast::error_code& ec);
  void failSafely(const beast::error_code& ec) noexcept;
  // An exception escaped a pump or a callback (`where`): logged once, and the session fails.
  void fault(const char* where, const char* what) noexcept;
  void wakeWriter();
  void notifyOwner();
  // Returns flow-control credit for `size` received bytes; deferred while nghttp2 calls back.
  void consume(std::int32_t id, std::size_t size);
  void applyDeferred();
  void channelGone();
  Http2Channel* find(std::int32_t id);
  asio::any_io_executor executor() { return connection_->GetStream().get_executor(); }

  std::unique_ptr<Connection> connection_;
  runtime::Clock& clock_;
  OnChange onChange_;
  struct SessionDeleter {
    void operator()(nghttp2_session* session) const;
  };
  std::unique_ptr<nghttp2_session, SessionDeleter> session_;
  // Streams nghttp2 knows; a channel stays here until its stream closes.
  std::unordered_map<std::int32_t, std::shared_ptr<Http2Channel>> streams_;
  std::size_t channels_ = 0;  // channels alive, submitted or not
  std::uint64_t opened_ = 0;  // channels ever opened
  runtime::Clock::TimePoint idleSince_{};
  bool dead_ = false;
  bool goingAway_ = false;
  bool inCallback_ = false;
  bool faulted_ = false;
  std::vector<std::pair<std::int32_t, std::size_t>> deferredConsume_;
  coro::WakeSignal writerWake_;
};

// One request and its answer on an Http2Session: the request head goes out as HEADERS made from
// its fields, the body pieces as DATA frames (a piece is the caller's until nghttp2 took all of
// it), trailers as a closing HEADERS frame; the answer's header blocks become heads (interim,
// final) and trailers, and its DATA the body pieces. Credit goes back to the backend's window as
// the caller takes the pieces, so that a slow client holds the backend back. Owned by the caller's
// Exchange handle and the Stream of its Connection and, while nghttp2 knows the stream, by the
// session; used on the session's loop only.
class Http2Channel final : public Exchange, public std::enable_shared_from_this<Http2Channel> {
 public:
  Http2Channel(std::shared_ptr<Http2Session> session, bool reusedSession);
  ~Http2Channel() override;
  Http2Channel(const Http2Channel&) = delete;
  Http2Channel& operator=(const Http2Channel&) = delete;

  asio::awaitable<beast::error_code> WriteHead(const RequestHead& head, bool flush) override;
  asio::awaitable<beast::error_code> WriteBody(asio::const_buffer piece) override;
  asio::awaitable<beast::error_code> FinishBody(const beast::http::fields* trailers) override;
  bool Sent() const override { return submitted_; }
  asio::awaitable<beast::error_code> ReadHead() override;
  const beast::http::response_header<>& Head() const override { return head_; }
  std::optional<std::uint64_t> BodyLength() const override { return bodyLength_; }
  asio::awaitable<Piece> ReadBody() override;
  const beast::http::fields& Trailers() const override { return trailers_; }
  bool AnswerComplete() const override { return responseEnded_ && body_.empty(); }
  bool Retryable() const override { return refused_; }
  bool Reusable() const override { return responseEnded_ && requestEnded_; }
  // The client went away: RST_STREAM(CANCEL); pending and later operations fail.
  void Cancel() override;

  // The connection was handed back: a stream still in progress is cancelled.
  void Detach();
  // The backend cannot have processed the request: it refused the stream, or a connection that
  // had carried earlier requests was closed before any answer came. It may be sent again.
  bool Refused() const { return refused_; }

 private:
  friend class Http2Session;
  friend struct Http2Session::Callbacks;
  using Waiter = asio::any_completion_handler<void(beast::error_code)>;

  // Waits until the stream's state changes (notify), or the caller cancels the wait.
  asio::awaitable<beast::error_code> wait();
  void notify();
  void completeWaiter(beast::error_code ec);
  // Why the body cannot go on, if so.
  beast::error_code sendError() const;
  void releaseUnread();
  void resetStream(std::uint32_t code);

  // From the session's callbacks.
  void onHeader(std::string_view name, std::string_view value);
  void onHeadersEnd(bool endStream);
  void onData(const std::uint8_t* data, std::size_t size);
  void onRemoteEnd();
  void onClosed(std::uint32_t code);
  void onConnectionFailed(const beast::error_code& ec);
  std::ptrdiff_t fillData(std::uint8_t* buffer, std::size_t length, std::uint32_t* flags);

  std::shared_ptr<Http2Session> session_;
  std::int32_t id_ = 0;
  bool submitted_ = false;
  bool closed_ = false;     // nghttp2 closed the stream, or the connection failed
  bool cancelled_ = false;  // Cancel or Detach
  bool refused_ = false;
  bool resetByBackend_ = false;
  const bool reusedSession_;
  beast::error_code error_;
  std::optional<Waiter> waiter_;

  // Request: the piece being sent and the trailers that end the body.
  asio::const_buffer sendPiece_;
  std::size_t sendOffset_ = 0;
  bool requestEnded_ = false;
  bool isHead_ = false;
  std::vector<std::pair<std::string, std::string>> requestTrailers_;

  // Answer: the header block being received, the heads not read yet and the last one read.
  beast::http::response_header<> incoming_;
  unsigned status_ = 0;
  std::size_t headerBytes_ = 0;
  std::vector<beast::http::response_header<>> heads_;
  beast::http::response_header<> head_;
  bool finalSeen_ = false;
  bool keepsTrailers_ = false;  // an answer body of unknown length, or one that announced them
  std::optional<std::uint64_t> bodyLength_;
  bool responseEnded_ = false;
  beast::http::fields trailers_;
  // Body bytes received and not read yet, and the piece handed to the caller.
  std::string body_;
  std::string handed_;
  std::size_t unconsumed_ = 0;    // bytes in body_ whose credit is not returned yet
  std::size_t handedCredit_ = 0;  // the same for handed_
};

}  // namespace vantorel::backend
