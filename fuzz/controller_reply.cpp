// libFuzzer target: the controller's replies to the API client. An in-process
// HTTP server on a loopback port answers every request with the input (then
// ends its side); the client asks it once through the HTTP exchange (Do) and
// once through the controller client (GetConfig). Checks that every call
// ends with a reply or an error that says something, that a reply's status is
// 100-999 and its status text and fields hold no line break (nor an empty or
// colon-bearing name), that one call makes at most 10 requests however the
// replies redirect, and that every request carries the API key (all stay on
// one origin).

#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz/check.hpp"
#include "packages/client/http/ascii.hpp"
#include "packages/client/pkg/api/curl_client.hpp"
#include "packages/client/pkg/api/http.hpp"

namespace {

using vantorel::fuzz::Check;
using vantorel::fuzz::Fail;

constexpr std::string_view kApiKey = "fuzz-key";

// A blocking HTTP server in a thread of its own: reads each request's head
// and body, answers with the current reply bytes and closes the connection.
class ReplyServer {
 public:
  ReplyServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      Fail("cannot listen on a loopback port");
    }
    port_ = ntohs(address.sin_port);
    std::thread([this] {
      // libFuzzer's timer signal goes to the other threads, never cutting a read here short.
      sigset_t timer;
      sigemptyset(&timer);
      sigaddset(&timer, SIGALRM);
      pthread_sigmask(SIG_BLOCK, &timer, nullptr);
      serve();
    }).detach();
  }

  std::uint16_t Port() const { return port_; }

  void SetReply(std::string_view reply) {
    std::lock_guard lock(mutex_);
    reply_ = reply;
  }

  // Requests since the last call; the count goes back to 0.
  int TakeRequests() { return requests_.exchange(0); }

 private:
  void serve() {
    for (;;) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      serveConnection(fd);
      ::close(fd);
    }
  }

  void serveConnection(int fd) {
    std::string received;
    char buffer[4096];
    std::size_t headEnd;
    while ((headEnd = received.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::read(fd, buffer, sizeof(buffer));
      if (n <= 0) return;
      received.append(buffer, static_cast<std::size_t>(n));
    }
    std::string head = vantorel::http::ToLower(received.substr(0, headEnd + 2));
    ++requests_;
    Check(head.find("\r\nx-api-key: " + std::string(kApiKey) + "\r\n") != std::string::npos,
          "a request without the API key", head);
    std::size_t length = 0;
    if (std::size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
      length = std::stoul(head.substr(at + 17));
    }
    while (received.size() < headEnd + 4 + length) {
      ssize_t n = ::read(fd, buffer, sizeof(buffer));
      if (n <= 0) return;
      received.append(buffer, static_cast<std::size_t>(n));
    }
    std::string reply;
    {
      std::lock_guard lock(mutex_);
      reply = reply_;
    }
    for (std::size_t sent = 0; sent < reply.size();) {
      ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    // The request was read whole: closing now ends the reply cleanly, and
    // the next request (a redirect) gets a connection of its own.
    ::shutdown(fd, SHUT_WR);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::string reply_;
  std::atomic<int> requests_{0};
};

bool hasLineBreak(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

void checkReply(const vantorel::api::Reply& reply) {
  Check(reply.Status >= 100 && reply.Status <= 999, "a status outside 100-999",
        std::to_string(reply.Status));
  Check(!hasLineBreak(reply.StatusText), "a line break in the status text", reply.StatusText);
  for (const auto& [name, value] : reply.HeaderFields) {
    Check(!name.empty() && name.find(':') == std::string::npos && !hasLineBreak(name),
          "a malformed field name", name);
    Check(!hasLineBreak(value), "a line break in a field value", name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Made once for the process and never destroyed: libFuzzer ends it with exit().
  static ReplyServer& server = *new ReplyServer();
  static const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
  vantorel::api::HttpOptions options;
  options.ConnectTimeout = std::chrono::seconds(5);
  options.ExchangeTimeout = std::chrono::seconds(vantorel::fuzz::kHangSeconds);
  static vantorel::api::HttpClient& http =
      *new vantorel::api::HttpClient({{"X-Api-Key", std::string(kApiKey)}}, options);
  static vantorel::api::CurlClient& client =
      *new vantorel::api::CurlClient(base + "/api/client", std::string(kApiKey), options);

  std::string_view input(reinterpret_cast<const char*>(data), size);
  server.SetReply(input);
  auto reply = http.Do("GET", base + "/api/client/configuration");
  if (reply.ok()) {
    checkReply(*reply);
  } else {
    Check(!reply.error().Message().empty(), "an error without a message");
  }
  Check(server.TakeRequests() <= 10, "more than 10 requests for one call");

  auto config = client.GetConfig();
  if (!config.ok()) Check(!config.error().Message().empty(), "an error without a message");
  Check(server.TakeRequests() <= 10, "more than 10 requests for one call");
  return 0;
}
