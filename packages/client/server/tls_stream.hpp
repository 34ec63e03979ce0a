#pragma once

#include <openssl/ssl.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace vantorel::server {

// The server's side of a TLS connection, read and written by OpenSSL straight
// on the socket: no record buffers of its own. With the context's
// SSL_MODE_RELEASE_BUFFERS, an idle connection holds the TLS session state
// and nothing more (a stream that relays records through buffers of its own
// holds tens of KiB per connection for its life).
//
// The operations have the shape of Asio's TLS stream (async_read_some,
// async_write_some, async_handshake, async_shutdown) and may be used with the
// generic algorithms; one read and one write may be in progress at a time.
// An operation that can proceed at once still completes through the
// executor, never inside its initiating call. Used in one event loop only.
//
// A write completes only once OpenSSL holds none of its bytes back. A write
// that fails or is cancelled (its cancellation slot, the socket's cancel)
// may leave a record OpenSSL made of its bytes and could not send: any later
// write, and the shutdown, would send that record first and be credited for
// it in place of their own bytes. So every write after it fails at once with
// its error (operation_aborted after a cancel), as does the shutdown.
class TlsStream {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  using next_layer_type = boost::asio::ip::tcp::socket;
  using lowest_layer_type = next_layer_type::lowest_layer_type;
  using error_code = boost::system::error_code;

  TlsStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& context);
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;
  ~TlsStream();

  executor_type get_executor() { return socket_.get_executor(); }
  next_layer_type& next_layer() { return socket_; }
  lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
  SSL* native_handle() { return ssl_.get(); }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return start<void(error_code, std::size_t)>(
        [this, buffer = firstBuffer<boost::asio::mutable_buffer>(buffers)](std::size_t& n) {
          return read(buffer, n);
        },
        std::forward<Token>(token));
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return start<void(error_code, std::size_t), /*kWrite=*/true>(
        [this, buffers](std::size_t& n) { return writeSome(buffers, n); },
        std::forward<Token>(token));
  }

  // Reads what can be read without waiting: records already received.
  // 0 when nothing is there yet; an error only when nothing was read.
  std::size_t ReadAvailable(boost::asio::mutable_buffer buffer, error_code& ec);

  // The server's handshake. `initial` holds bytes the caller already read
  // from the socket, which the handshake takes first (all of them: the
  // completion reports their size).
  template <typename ConstBuffers, typename Token>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type, const ConstBuffers& initial,
                       Token&& token) {
    std::size_t size = boost::asio::buffer_size(initial);
    prefix_.resize(size);
    boost::asio::buffer_copy(boost::asio::buffer(prefix_), initial);
    return start<void(error_code, std::size_t)>(
        [this, size](std::size_t& n) {
          n = size;
          return handshake();
        },
        std::forward<Token>(token));
  }

  template <typename Token>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type, Token&& token) {
    return start<void(error_code)>([this](std::size_t&) { return handshake(); },
                                   std::forward<Token>(token));
  }

  // Sends the close_notify and waits for the client's.
  template <typename Token>
  auto async_shutdown(Token&& token) {
    return start<void(error_code)>([this](std::size_t&) { return shutdown(); },
                                   std::forward<Token>(token));
  }

 private:
  // What one attempt of an operation asks for.
  enum class Want { kDone, kRead, kWrite };
  struct Step {
    Want want;
    error_code ec;
  };

  template <typename Buffer, typename Buffers>
  static Buffer firstBuffer(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      Buffer buffer(*it);
      if (buffer.size() > 0) return buffer;
    }
    return Buffer();
  }

  // Runs `attempt` until it is done, waiting for the socket as OpenSSL asks.
  // `transferred` carries what the attempts wrote so far from one to the next.
  template <typename Attempt, bool kSized, bool kWrite>
  struct Op {
    Op(TlsStream& s, Attempt a) : stream(s), attempt(std::move(a)) {}

    TlsStream& stream;
    Attempt attempt;
    bool started = false;
    bool done = false;
    error_code result;
    std::size_t transferred = 0;

    template <typename Self>
    void operator()(Self& self, error_code ec = {}) {
      if (done) return complete(self, result, transferred);
      bool first = !started;
      started = true;
      if (ec) return complete(self, ec, kWrite ? transferred : 0);
      Step step = stream.socket_.is_open() ? attempt(transferred)
                                           : Step{Want::kDone, boost::asio::error::bad_descriptor};
      if (step.want == Want::kRead) {
        return stream.socket_.async_wait(boost::asio::socket_base::wait_read, std::move(self));
      }
      if (step.want == Want::kWrite) {
        return stream.socket_.async_wait(boost::asio::socket_base::wait_write, std::move(self));
      }
      if (!first) return complete(self, step.ec, transferred);
      // Never complete inside the initiating call.
      done = true;
      result = step.ec;
      boost::asio::post(stream.socket_.get_executor(), std::move(self));
    }

    template <typename Self>
    void complete(Self& self, error_code ec, std::size_t n) {
      // A write that ends with an error may leave a record behind: no write may follow it.
      if (kWrite && ec && !stream.writeError_) stream.writeError_ = ec;
      if constexpr (kSized) {
        self.complete(ec, n);
      } else {
        self.complete(ec);
      }
    }
  };

  template <typename Signature, bool kWrite = false, typename Attempt, typename Token>
  auto start(Attempt attempt, Token&& token) {
    constexpr bool kSized = std::is_same_v<Signature, void(error_code, std::size_t)>;
    return boost::asio::async_compose<Token, Signature>(
        Op<Attempt, kSized, kWrite>(*this, std::move(attempt)), token, socket_);
  }

  // Small pieces written together go out in one record (and one write to
  // the socket) rather than one each.
  static constexpr std::size_t kGatherLimit = 16 << 10;

  // `n`: what the operation wrote in its earlier attempts. A record OpenSSL held back begins
  // there, and the attempt offers it the same bytes again.
  template <typename ConstBuffers>
  Step writeSome(const ConstBuffers& buffers, std::size_t& n) {
    if (writeError_) return {Want::kDone, writeError_};
    std::size_t total = 0;
    std::size_t count = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer buffer(*it);
      total += buffer.size();
      count += buffer.size() > 0 ? 1 : 0;
    }
    if (count > 1 && total <= kGatherLimit) {
      // Gathered afresh in each attempt: the same bytes at the same places.
      char gathered[kGatherLimit];
      boost::asio::buffer_copy(boost::asio::buffer(gathered, total), buffers);
      return write(boost::asio::buffer(gathered, total), n);
    }
    std::size_t skip = n;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer buffer(*it);
      if (buffer.size() <= skip) {
        skip -= buffer.size();
        continue;
      }
      buffer += skip;
      skip = 0;
      std::size_t written = 0;
      Step step = write(buffer, written);
      n += written;
      if (step.want != Want::kDone) return step;
      // What was written is the result; a failure shows in the next write.
      if (step.ec) return n > 0 ? Step{Want::kDone, {}} : step;
      if (written < buffer.size()) break;
    }
    return {Want::kDone, {}};
  }

  Step read(boost::asio::mutable_buffer buffer, std::size_t& n);
  // Writes `buffer` from `n` on, adding what it wrote to `n`.
  Step write(boost::asio::const_buffer buffer, std::size_t& n);
  Step handshake();
  Step shutdown();
  // The outcome of an OpenSSL call that returned `result`.
  Step outcome(int result);

  friend struct TlsStreamBio;

  boost::asio::ip::tcp::socket socket_;
  struct SslDeleter {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };
  std::unique_ptr<SSL, SslDeleter> ssl_;
  // Bytes read from the socket before the handshake, for OpenSSL to take first.
  std::string prefix_;
  // What the socket said when OpenSSL's last read or write on it failed.
  error_code socketError_;
  bool socketEof_ = false;
  // OpenSSL holds a record back until the socket takes it.
  bool writeHeld_ = false;
  // Why writes cannot go on: a write failed or was cancelled.
  error_code writeError_;
};

}  // namespace vantorel::server
