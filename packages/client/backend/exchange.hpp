#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorel::backend {

namespace beast = boost::beast;
class Connection;

// How the request body is delimited on the way to the backend.
enum class RequestBody {
  kNone,     // no body
  kLength,   // `length` bytes (a length of 0 is sent as "Content-Length: 0" with no body)
  kChunked,  // length not known in advance; may end with trailers
};

// The head of a request as the backend receives it, independent of the wire protocol. The views
// point into the caller's storage, which must outlive the call that takes the head.
struct RequestHead {
  using Field = std::pair<std::string_view, std::string_view>;

  std::string_view method;
  // The origin form ("/path?query"), "*", or the authority form of a CONNECT. Through an HTTP
  // proxy the exchange sends the absolute form made of `scheme`, `authority` and this.
  std::string_view target;
  std::string_view scheme;     // of the backend's URL
  std::string_view authority;  // the Host field (":authority" over HTTP/2)
  // End-to-end fields in the order they go out, after Host and before the framing fields.
  std::vector<Field> fields;
  RequestBody body = RequestBody::kNone;
  std::uint64_t length = 0;
  // Of a chunked body: the trailer names announced in a "Trailer" field (empty for none).
  std::string_view trailerNames;
  // Asks for a gzip-encoded answer ("Accept-Encoding: gzip", the last field); the caller decodes.
  bool acceptGzip = false;
};

// One request and its answer with a backend, independent of the wire protocol that carries them
// (HTTP/1.1 over a pooled connection, or one stream of a shared HTTP/2 connection). Made for one
// exchange by Open and used by one task on the connection's event loop.
//
// The request goes out as WriteHead, then (when it has a body) WriteBody pieces and FinishBody.
// The answer comes back as ReadHead until the final head (interim heads are those of status
// 100-199 but 101), then ReadBody pieces until the empty one, then Trailers(). A 101 answer (an
// HTTP/1.1 connection only) ends the exchange: the connection becomes a tunnel, and bytes the
// backend sent after the head stay in Connection::buffer(). Errors come back as error codes; none
// is thrown.
class Exchange {
 public:
  using Piece = std::pair<beast::error_code, boost::asio::const_buffer>;

  virtual ~Exchange() = default;

  // Makes the exchange of `connection` (acquired from a Transport), which must outlive its use
  // until the answer is complete. Shared so that the last piece of an answer may outlive the
  // connection's return to the pool.
  static std::shared_ptr<Exchange> Open(Connection& connection);

  // Sends the head. It goes out at once when the request has no body or `flush` asks for it (to
  // wait for "100 Continue"); else with the first piece of the body.
  virtual boost::asio::awaitable<beast::error_code> WriteHead(const RequestHead& head,
                                                              bool flush) = 0;
  // Sends a piece of the body as it is (never split into smaller writes than the transport
  // needs). Completes once the piece may be reused.
  virtual boost::asio::awaitable<beast::error_code> WriteBody(boost::asio::const_buffer piece) = 0;
  // Ends the body; `trailers` (may be null) go out with a chunked body or an HTTP/2 one.
  virtual boost::asio::awaitable<beast::error_code> FinishBody(
      const boost::beast::http::fields* trailers) = 0;
  // True when some byte of the request may have reached the backend.
  virtual bool Sent() const = 0;

  // Reads the next head, interim or final, into Head(). May be cancelled (e.g. by a timer) and
  // called again without losing anything.
  virtual boost::asio::awaitable<beast::error_code> ReadHead() = 0;
  virtual const boost::beast::http::response_header<>& Head() const = 0;
  // The length of the final answer's body when its framing declares one.
  virtual std::optional<std::uint64_t> BodyLength() const = 0;
  // The next piece of the answer's body, valid until the next call or the exchange's end; an
  // empty piece without error is the end of the body.
  virtual boost::asio::awaitable<Piece> ReadBody() = 0;
  // The answer's trailer fields, once ReadBody returned the end.
  virtual const boost::beast::http::fields& Trailers() const = 0;
  // The answer was read to its end (or had no body); its last piece may still be in use.
  virtual bool AnswerComplete() const = 0;

  // The backend cannot have processed the request (a reused connection that failed before any
  // answer byte, or an HTTP/2 stream the backend refused): it may be sent again on a new
  // connection.
  virtual bool Retryable() const = 0;
  // The connection may carry another exchange: both messages complete and the backend keeps it.
  virtual bool Reusable() const = 0;
  // Gives the exchange up: the client went away. Pending and later operations fail.
  virtual void Cancel() = 0;
};

// The answer piece buffers that HTTP/1.1 exchanges on the calling thread hold now (an event loop
// runs on one thread). Over plain TCP an exchange holds one only while a piece of the answer is in
// its hands, none while it waits for the backend.
std::size_t HeldPieceBuffers();

}  // namespace vantorel::backend
