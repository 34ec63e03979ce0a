#pragma once

#include <atomic>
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

}  // namespace vantorel::testing
