#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "packages/client/server/https_server.hpp"
#include "packages/client/testing/test_ca.hpp"

namespace vantorel::testing {

// A request as the test backend received it.
struct SeenRequest {
  std::string method;
  std::string target;
  unsigned version = 0;  // 20 for HTTP/2, 11 for HTTP/1.1
  std::string remote;    // "ip:port" of the connection it came on
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::vector<std::pair<std::string, std::string>> trailers;
  std::string Header(std::string_view name) const;
};

// An HTTPS backend on a system-chosen port that offers `protocols` by ALPN ("h2" and "http/1.1"
// by default), served by the agent's own HTTPS server on the process's event loops with a
// certificate for "localhost" and "127.0.0.1" from `ca`. It answers by path:
//   /echo          200 with the request body, after reading all of it
//   /trailers      "abc" in a body of unknown length, then the trailer "x-sum: 42"
//   /reset         resets the stream before any answer
//   /reset-body    sends the head and "partial", then resets the stream
//   /endless       sends pieces until the client goes away, then counts a cancellation
//   /wait/N        answers once N requests wait at the same time (or after 10 s, or never
//                  when the client goes away first)
//   /upgrade       (HTTP/1.1) switches to protocol "echo" and echoes bytes back
//   anything else  200 "ok"
// Every answer carries "x-protocol: 2" or "1.1". Requests are recorded; any task may call.
class Http2TestBackend {
 public:
  explicit Http2TestBackend(const TestCa& ca,
                            std::vector<std::string> protocols = {"h2", "http/1.1"});
  ~Http2TestBackend();
  Http2TestBackend(const Http2TestBackend&) = delete;
  Http2TestBackend& operator=(const Http2TestBackend&) = delete;

  std::uint16_t Port() const { return port_; }
  // "https://localhost:<port>".
  std::string Url() const;
  std::vector<SeenRequest> Requests() const;
  // How many connections requests came on.
  std::size_t Connections() const;
  // Streams of /endless whose client went away.
  int Cancelled() const { return state_->cancelled; }
  // Shuts the server down (HTTP/2 clients get GOAWAY) and serves again on the same port.
  void Restart();

  struct State {
    mutable std::mutex mutex;
    std::vector<SeenRequest> requests;
    std::atomic<int> waiting{0};
    std::atomic<int> cancelled{0};
  };

 private:
  void listen(std::uint16_t port);

  TempDir dir_;
  std::vector<std::string> protocols_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::unique_ptr<server::HttpsServer> server_;
  std::uint16_t port_ = 0;
};

// A bare HTTP/2 backend on 127.0.0.1 serving on the test's loop (TLS with a certificate for
// "localhost" from `ca`, "h2" only): every request gets status 200 (or the ":status" among
// `fields`), the other `fields` given, the body
// "abc" and then `trailers` when there are any. Unlike Http2TestBackend it sends fields as they
// are, whatever their size.
class StubHttp2Backend {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;
  StubHttp2Backend(boost::asio::io_context& io, const TestCa& ca, Fields fields,
                   Fields trailers = {});
  ~StubHttp2Backend();
  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }

 private:
  boost::asio::awaitable<void> accept();
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);

  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ssl::context tls_;
  Fields fields_;
  Fields trailers_;
};

}  // namespace vantorel::testing
