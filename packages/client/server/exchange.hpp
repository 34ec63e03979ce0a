#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace vantorel::server {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

// Bytes moved by one read: an error, or how many bytes arrived (0 with no
// error means the end of the data).
using ReadResult = std::pair<error_code, std::size_t>;

// A two-way byte stream to the client after a protocol switch. Owned by the
// exchange that handed it out; used by the handler's coroutine only.
class TunnelStream {
 public:
  virtual ~TunnelStream() = default;
  virtual asio::awaitable<ReadResult> ReadSome(asio::mutable_buffer buffer) = 0;
  // Writes the whole buffer.
  virtual asio::awaitable<error_code> Write(asio::const_buffer buffer) = 0;
  // Closes the client's connection; pending operations end with an error.
  virtual void Close() = 0;
};

// How the body of an answer is delimited.
enum class BodyMode {
  kNone,     // no body (HEAD, 204, 304); the headers are sent as they are
  kLength,   // exactly `length` bytes follow
  kUnknown,  // length not known in advance; pieces are flushed as they come
};

// One request and its answer, independent of the wire protocol that carries
// them. The connection (or stream) that owns it calls the handler with it, in
// that connection's event loop; the handler uses it from that loop only and
// never after it returned.
//
// The answer goes out as: any number of WriteInterim, then WriteHead with the
// status and ResponseHeaders(), then WriteBody pieces, then Finish (with the
// trailers, if any). Abort cuts the answer off so the client sees it is
// incomplete.
class Exchange {
 public:
  virtual ~Exchange() = default;

  // Request side.
  virtual const http::request_header<>& Request() const = 0;
  // The client's address as "ip:port" and its IP alone (IPv6 without brackets).
  virtual const std::string& RemoteAddress() const = 0;
  virtual const std::string& RemoteIp() const = 0;
  // False when the request declares no body or a body of length 0.
  virtual bool RequestHasBody() const = 0;
  virtual std::optional<std::uint64_t> RequestContentLength() const = 0;
  // Reads the next piece of the request body; 0 bytes with no error is the end.
  virtual asio::awaitable<ReadResult> ReadBody(asio::mutable_buffer buffer) = 0;
  // The trailer fields that followed the request body: complete once ReadBody has returned the
  // end, empty before that and for a request without any.
  virtual const http::fields& RequestTrailers() const = 0;
  // Calls `onGone` in the loop when the client goes away (connection closed
  // or broken) before StopWatching. Where the body shares the connection's
  // bytes, the watch begins once ReadBody has returned the body's end.
  virtual void WatchClient(std::function<void()> onGone) = 0;
  // Ends the watch; completes once `onGone` can no longer be called.
  virtual asio::awaitable<void> StopWatching() = 0;

  // Answer side.
  virtual http::fields& ResponseHeaders() = 0;
  virtual asio::awaitable<error_code> WriteInterim(unsigned status, const http::fields& fields) = 0;
  virtual asio::awaitable<error_code> WriteHead(unsigned status, BodyMode mode,
                                                std::uint64_t length = 0) = 0;
  virtual asio::awaitable<error_code> WriteBody(asio::const_buffer piece) = 0;
  virtual asio::awaitable<error_code> Finish(const http::fields* trailers = nullptr) = 0;
  virtual void Abort() = 0;
  // True once WriteHead has been called.
  virtual bool HeadWritten() const = 0;

  // Protocol switch: only a connection that can carry raw bytes supports it.
  // After WriteHead(101, kNone) the client's bytes are available through the
  // tunnel; the connection ends when the handler returns.
  virtual bool CanUpgrade() const = 0;
  virtual TunnelStream* Tunnel() = 0;

  virtual asio::any_io_executor Executor() const = 0;
};

// The code that answers requests. One handler object serves one event loop;
// it is called concurrently for all the connections of that loop.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual asio::awaitable<void> Serve(Exchange& exchange) = 0;
};

// Makes the handler of one event loop, in that loop's thread, once per run.
using HandlerFactory =
    std::function<std::shared_ptr<Handler>(const asio::any_io_executor& executor)>;

}  // namespace vantorel::server
