#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "packages/client/pkg/proxy/reverse_proxy.hpp"
#include "packages/client/server/https_server.hpp"
#include "packages/client/testing/curl_client.hpp"
#include "packages/client/testing/test_ca.hpp"
#include "packages/client/testing/tls_client.hpp"
#include "packages/client/testing/wait.hpp"

namespace vantorel::proxy::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A request as a raw backend read it.
struct BackendRequest {
  std::string method;
  std::string target;
  Headers headers;
  std::string body;
  Headers trailers;  // after a chunked body
  // All values of a header, compared by name without regard to case.
  std::vector<std::string> All(std::string_view name) const;
  std::optional<std::string> Get(std::string_view name) const;
};

// One accepted backend connection, driven by a test script in a thread.
class BackendConnection {
 public:
  explicit BackendConnection(int fd) : fd_(fd) {}
  // The next request (head and body); nullopt when the client closed.
  std::optional<BackendRequest> ReadRequest();
  bool Write(std::string_view bytes);
  // Bytes as they arrive (after a protocol switch); empty at the end.
  std::string ReadSome();
  // Blocks until the peer closes or 10 seconds pass; true when it closed.
  bool WaitClosed();

 private:
  int fd_;
  std::string buffer_;
};

// A plain-HTTP backend on 127.0.0.1 with a system-chosen port, whose every
// connection is served by `script` in a thread of its own. Requests are
// recorded. Destruction closes the listener and joins the scripts.
class RawBackend {
 public:
  using Script = std::function<void(BackendConnection&)>;
  explicit RawBackend(Script script);
  // Answers every request on a connection with `answer(request)`.
  static Script Answering(std::function<std::string(const BackendRequest&)> answer);
  ~RawBackend();

  std::uint16_t Port() const { return port_; }
  std::string Url(std::string_view path = "") const;

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  Script script_;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::vector<int> fds_;
};

// The answer a client saw.
using Answer = vantorel::testing::CurlAnswer;

// An HTTPS/1.1 request through libcurl to localhost:port, verified against the CA in `caFile`;
// `headers` as "Name: value" lines.
Answer Fetch(std::uint16_t port, const std::string& caFile, const std::string& target,
             const std::vector<std::string>& headers = {}, const std::string& method = "GET",
             const std::string& body = "");

// Polls until `condition` holds or 10 seconds pass; returns its last value.
inline bool Eventually(const std::function<bool()>& condition) {
  return vantorel::testing::PollUntil(condition);
}

// A reverse proxy of one run on 127.0.0.1 with a system-chosen port: the
// HTTPS server with the handler built by setup and requestHandler, and a
// certificate for "localhost" from a throwaway authority.
class ProxyUnderTest {
 public:
  // `protocols`: what the listener offers by ALPN.
  ProxyUnderTest(std::string serverName, std::string targetUrl,
                 std::vector<std::string> protocols = {"http/1.1"});
  ~ProxyUnderTest();

  std::uint16_t Port() const { return server_->Port(); }
  const std::string& CaFile() const { return caFile_; }
  server::HttpsServer& Server() { return *server_; }

  Answer Fetch(const std::string& target, const std::vector<std::string>& headers = {},
               const std::string& method = "GET", const std::string& body = "") {
    return testing::Fetch(Port(), caFile_, target, headers, method, body);
  }

 private:
  vantorel::testing::TempDir dir_;
  vantorel::testing::TestCa ca_;
  std::string caFile_;
  std::unique_ptr<server::HttpsServer> server_;
};

}  // namespace vantorel::proxy::testing
