#include "packages/client/server/tls_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cstring>
#include <limits>
#include <utility>

namespace vantorel::server {

namespace asio = boost::asio;

// OpenSSL's way to the socket: reads take the bytes read before the
// handshake first, then the socket's, without blocking; a socket that has
// nothing (or no room) asks OpenSSL to retry once it is ready.
struct TlsStreamBio {
  static TlsStream& stream(BIO* bio) { return *static_cast<TlsStream*>(BIO_get_data(bio)); }

  static bool wouldBlock(const boost::system::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
  }

  static int read(BIO* bio, char* data, int size) {
    BIO_clear_retry_flags(bio);
    if (size <= 0) return 0;
    TlsStream& s = stream(bio);
    if (!s.prefix_.empty()) {
      std::size_t n = std::min(s.prefix_.size(), static_cast<std::size_t>(size));
      std::memcpy(data, s.prefix_.data(), n);
      s.prefix_.erase(0, n);
      if (s.prefix_.empty()) std::string().swap(s.prefix_);
      return static_cast<int>(n);
    }
    boost::system::error_code ec;
    std::size_t n = s.socket_.read_some(asio::buffer(data, static_cast<std::size_t>(size)), ec);
    if (wouldBlock(ec)) {
      BIO_set_retry_read(bio);
      return -1;
    }
    if (ec == asio::error::eof) {
      s.socketEof_ = true;
      return 0;
    }
    if (ec) {
      s.socketError_ = ec;
      return -1;
    }
    return static_cast<int>(n);
  }

  static int write(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    if (size <= 0) return 0;
    TlsStream& s = stream(bio);
    boost::system::error_code ec;
    std::size_t n = s.socket_.write_some(asio::buffer(data, static_cast<std::size_t>(size)), ec);
    if (wouldBlock(ec)) {
      BIO_set_retry_write(bio);
      return -1;
    }
    if (ec) {
      s.socketError_ = ec;
      return -1;
    }
    return static_cast<int>(n);
  }

  static long control(BIO*, int command, long, void*) {
    // Writes go straight to the socket: there is nothing to flush.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
  }

  static int create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
  }

  static const BIO_METHOD* method() {
    static BIO_METHOD* const kMethod = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls stream");
      BIO_meth_set_read(m, read);
      BIO_meth_set_write(m, write);
      BIO_meth_set_ctrl(m, control);
      BIO_meth_set_create(m, create);
      return m;
    }();
    return kMethod;
  }
};

TlsStream::TlsStream(asio::ip::tcp::socket socket, asio::ssl::context& context)
    : socket_(std::move(socket)) {
  error_code ignored;
  // OpenSSL's reads and writes must not block the loop.
  socket_.non_blocking(true, ignored);
  ssl_.reset(SSL_new(context.native_handle()));
  if (!ssl_) {
    ERR_clear_error();
    throw boost::system::system_error(asio::error::no_memory, "tls stream");
  }
  BIO* bio = BIO_new(TlsStreamBio::method());
  if (bio == nullptr) {
    ERR_clear_error();
    throw boost::system::system_error(asio::error::no_memory, "tls stream");
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_.get(), bio, bio);
  SSL_set_accept_state(ssl_.get());
  // Whole records (and what follows them) in one read from the socket.
  SSL_set_read_ahead(ssl_.get(), 1);
  SSL_set_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

TlsStream::~TlsStream() = default;

TlsStream::Step TlsStream::read(asio::mutable_buffer buffer, std::size_t& n) {
  n = 0;
  if (buffer.size() == 0) return {Want::kDone, {}};
  auto* data = static_cast<char*>(buffer.data());
  for (;;) {
    std::size_t got = 0;
    ERR_clear_error();
    int result = SSL_read_ex(ssl_.get(), data + n, buffer.size() - n, &got);
    if (result == 1) {
      n += got;
      // Records already read from the socket go out in the same piece.
      if (n < buffer.size() && SSL_has_pending(ssl_.get()) == 1) continue;
      return {Want::kDone, {}};
    }
    Step step = outcome(result);
    // What was read is the result; the failure shows in the next read.
    if (n > 0) return {Want::kDone, {}};
    return step;
  }
}

std::size_t TlsStream::ReadAvailable(asio::mutable_buffer buffer, error_code& ec) {
  ec = {};
  std::size_t n = 0;
  if (!socket_.is_open()) {
    ec = asio::error::bad_descriptor;
    return 0;
  }
  Step step = read(buffer, n);
  if (step.want == Want::kDone) ec = step.ec;
  return n;
}

TlsStream::Step TlsStream::write(asio::const_buffer buffer, std::size_t& n) {
  const auto* data = static_cast<const char*>(buffer.data());
  while (n < buffer.size()) {
    std::size_t put = 0;
    ERR_clear_error();
    int result = SSL_write_ex(ssl_.get(), data + n, buffer.size() - n, &put);
    if (result == 1) {
      n += put;
      // Once the record held back is out, what is written so far is the result.
      if (std::exchange(writeHeld_, false)) break;
      continue;
    }
    Step step = outcome(result);
    if (step.want != Want::kDone) {
      // OpenSSL keeps the record it made of the bytes from `n` on (some of it may be out
      // already). The operation waits and offers it the same bytes again; completing now would
      // leave the record to go out with the caller's next bytes, credited for them.
      writeHeld_ = true;
      return step;
    }
    writeError_ = step.ec;
    // What was written is the result; the failure shows in the next write.
    if (n > 0) return {Want::kDone, {}};
    return step;
  }
  return {Want::kDone, {}};
}

TlsStream::Step TlsStream::handshake() {
  ERR_clear_error();
  int result = SSL_do_handshake(ssl_.get());
  if (result == 1) return {Want::kDone, {}};
  return outcome(result);
}

TlsStream::Step TlsStream::shutdown() {
  // The close_notify would go out after a record a failed write left behind, vouching for it.
  if (writeError_) return {Want::kDone, writeError_};
  ERR_clear_error();
  int result = SSL_shutdown(ssl_.get());
  // 0: our close_notify is out; the second call waits for the client's.
  if (result == 0) result = SSL_shutdown(ssl_.get());
  if (result == 1) return {Want::kDone, {}};
  return outcome(result);
}

TlsStream::Step TlsStream::outcome(int result) {
  int error = SSL_get_error(ssl_.get(), result);
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  switch (error) {
    case SSL_ERROR_WANT_READ:
      return {Want::kRead, {}};
    case SSL_ERROR_WANT_WRITE:
      return {Want::kWrite, {}};
    case SSL_ERROR_ZERO_RETURN:
      // The client's close_notify.
      return {Want::kDone, asio::error::eof};
    case SSL_ERROR_SYSCALL:
      if (socketError_) return {Want::kDone, std::exchange(socketError_, {})};
      return {Want::kDone, asio::ssl::error::stream_truncated};
    case SSL_ERROR_SSL:
#ifdef SSL_R_UNEXPECTED_EOF_WHILE_READING
      if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        return {Want::kDone, asio::ssl::error::stream_truncated};
      }
#endif
      if (socketError_) return {Want::kDone, std::exchange(socketError_, {})};
      return {Want::kDone, error_code(static_cast<int>(code), asio::error::get_ssl_category())};
    default:
      return {Want::kDone, asio::ssl::error::unexpected_result};
  }
}

}  // namespace vantorel::server
