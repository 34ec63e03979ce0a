#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "packages/client/backend/answer_parser.hpp"
#include "packages/client/backend/transport.hpp"

struct nghttp2_session;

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

  // For tests: when set, called at the named places of the pumps ("reader") and of nghttp2's
  // callbacks ("header callback") of every session; it may throw to imitate a fault there. Set it
  // while no session runs.
  static inline std::function<void(const char* where)> faultHook;

 private:
  friend class Http2Channel;

  Http2Session(std::unique_ptr<Connection> connection, runtime::Clock& clock, OnChange onChange);
  net::awaitable<void> readLoop(std::shared_ptr<Http2Session> self);
  net::awaitable<void> writeLoop(std::shared_ptr<Http2Session> self);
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
  net::any_io_executor executor() { return connection_->stream().get_executor(); }

  std::unique_ptr<Connection> connection_;
  runtime::Clock& clock_;
  OnChange onChange_;
  nghttp2_session* session_ = nullptr;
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
  net::steady_timer writerWake_;
  bool writerPending_ = false;
};

// One request and its answer on an Http2Session, seen by the forwarding code as an HTTP/1.1 byte
// stream: the request written in HTTP/1.1 form (head, then a body with Content-Length or chunked
// framing) goes out as HEADERS and DATA frames, and the answer comes back as HTTP/1.1 text
// (interim heads, the final head, the body with Content-Length or chunked framing, trailers). A
// write completes once its body bytes were taken by the backend's flow-control window; reads
// return credit to the window as the answer is consumed. Owned by the Stream of its Connection
// and, while nghttp2 knows the stream, by the session; used on the session's loop only.
class Http2Channel : public std::enable_shared_from_this<Http2Channel> {
 public:
  using Handler = Stream::Http2Handler;

  Http2Channel(std::shared_ptr<Http2Session> session, bool reusedSession);
  ~Http2Channel();
  Http2Channel(const Http2Channel&) = delete;
  Http2Channel& operator=(const Http2Channel&) = delete;

  void Read(net::mutable_buffer buffer, Handler handler);
  void Write(std::string bytes, Handler handler);
  // The client went away: RST_STREAM(CANCEL); pending and later operations fail.
  void Cancel();
  // The connection was handed back: a stream still in progress is cancelled.
  void Detach();
  // The backend cannot have processed the request: it refused the stream, or a connection that
  // had carried earlier requests was closed before any answer came. It may be sent again.
  bool Refused() const { return refused_; }

 private:
  friend class Http2Session;
  friend struct Http2Session::Callbacks;
  struct Pending {
    Handler handler;
    net::mutable_buffer buffer;  // reads
    std::size_t written = 0;     // writes
  };

  beast::error_code parseRequest();
  beast::error_code submit();
  void completeRead();
  void completeWrite();
  void complete(Pending pending, beast::error_code ec, std::size_t n);
  void watchCancellation(Pending& pending, bool read);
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

  // Request: the HTTP/1.1 form as written, and the body bytes waiting for DATA frames.
  std::string in_;
  FieldCheckingParser<true, beast::http::buffer_body> parser_;
  std::string send_;
  std::size_t sendOffset_ = 0;
  bool requestEnded_ = false;
  bool isHead_ = false;

  // Answer: the header block being received, and the HTTP/1.1 text not yet read.
  std::string status_;
  std::vector<std::pair<std::string, std::string>> fields_;
  std::size_t headerBytes_ = 0;
  bool finalSeen_ = false;
  bool chunked_ = false;
  bool responseEnded_ = false;
  std::string trailers_;
  std::string out_;
  std::size_t outOffset_ = 0;
  std::size_t unconsumed_ = 0;  // DATA bytes in out_ whose credit is not returned yet

  std::optional<Pending> read_;
  std::optional<Pending> write_;
};

}  // namespace vantorel::backend
