#include "packages/client/pkg/proxy/test/harness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <stdexcept>

#include "packages/client/http/ascii.hpp"
#include "packages/client/testing/server_tls.hpp"

namespace vantorel::proxy::testing {
namespace {

std::vector<std::string> all(const Headers& headers, std::string_view name) {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (http::EqualsIgnoreCase(key, name)) values.push_back(value);
  }
  return values;
}

std::string trim(std::string text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  std::size_t start = text.find_first_not_of(' ');
  return start == std::string::npos ? "" : text.substr(start);
}

}  // namespace

std::vector<std::string> BackendRequest::All(std::string_view name) const {
  return all(headers, name);
}
std::optional<std::string> BackendRequest::Get(std::string_view name) const {
  auto values = all(headers, name);
  if (values.empty()) return std::nullopt;
  return values.front();
}

std::optional<BackendRequest> BackendConnection::ReadRequest() {
  auto fill = [&]() {
    char chunk[16384];
    ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
    if (n <= 0) return false;
    buffer_.append(chunk, n);
    return true;
  };
  std::size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  std::string head = buffer_.substr(0, end);
  buffer_.erase(0, end + 4);
  BackendRequest request;
  std::size_t lineEnd = head.find("\r\n");
  std::string line = head.substr(0, lineEnd);
  std::size_t space1 = line.find(' ');
  std::size_t space2 = line.rfind(' ');
  request.method = line.substr(0, space1);
  request.target = line.substr(space1 + 1, space2 - space1 - 1);
  std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    std::size_t next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    std::string field = head.substr(pos, next - pos);
    std::size_t colon = field.find(':');
    request.headers.emplace_back(field.substr(0, colon), trim(field.substr(colon + 1)));
    pos = next + 2;
  }
  if (auto length = request.Get("Content-Length")) {
    std::size_t size = std::stoul(*length);
    while (buffer_.size() < size) {
      if (!fill()) return std::nullopt;
    }
    request.body = buffer_.substr(0, size);
    buffer_.erase(0, size);
  } else if (auto coding = request.Get("Transfer-Encoding");
             coding && http::EqualsIgnoreCase(*coding, "chunked")) {
    for (;;) {
      std::size_t lineEndPos;
      while ((lineEndPos = buffer_.find("\r\n")) == std::string::npos) {
        if (!fill()) return std::nullopt;
      }
      std::size_t size = std::stoul(buffer_.substr(0, lineEndPos), nullptr, 16);
      buffer_.erase(0, lineEndPos + 2);
      while (buffer_.size() < size + 2) {
        if (!fill()) return std::nullopt;
      }
      if (size == 0) {
        // Trailer lines, up to the empty one.
        for (;;) {
          std::size_t next;
          while ((next = buffer_.find("\r\n")) == std::string::npos) {
            if (!fill()) return std::nullopt;
          }
          std::string field = buffer_.substr(0, next);
          buffer_.erase(0, next + 2);
          if (field.empty()) break;
          std::size_t colon = field.find(':');
          request.trailers.emplace_back(field.substr(0, colon), trim(field.substr(colon + 1)));
        }
        break;
      }
      request.body += buffer_.substr(0, size);
      buffer_.erase(0, size + 2);
    }
  }
  return request;
}

bool BackendConnection::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

std::string BackendConnection::ReadSome() {
  if (!buffer_.empty()) return std::exchange(buffer_, {});
  char chunk[16384];
  ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
  return n > 0 ? std::string(chunk, n) : std::string();
}

bool BackendConnection::WaitClosed() {
  pollfd p{fd_, POLLIN, 0};
  for (int i = 0; i < 100; ++i) {
    if (::poll(&p, 1, 100) > 0) {
      char chunk[4096];
      ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
      if (n <= 0) return true;
    }
  }
  return false;
}

RawBackend::RawBackend(Script script) : script_(std::move(script)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener_, 64) != 0) {
    throw std::runtime_error("backend cannot listen");
  }
  socklen_t length = sizeof(address);
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] {
    for (;;) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      timeval timeout{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
      std::lock_guard lock(mutex_);
      fds_.push_back(fd);
      connections_.emplace_back([this, fd] {
        BackendConnection connection(fd);
        script_(connection);
        ::shutdown(fd, SHUT_WR);
      });
    }
  });
}

RawBackend::Script RawBackend::Answering(std::function<std::string(const BackendRequest&)> answer) {
  return [answer = std::move(answer)](BackendConnection& connection) {
    while (auto request = connection.ReadRequest()) {
      if (!connection.Write(answer(*request))) return;
    }
  };
}

RawBackend::~RawBackend() {
  ::shutdown(listener_, SHUT_RDWR);
  ::close(listener_);
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    threads = std::move(connections_);
  }
  for (auto& thread : threads) thread.join();
  for (int fd : fds_) ::close(fd);
}

std::string RawBackend::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

ProxyUnderTest::ProxyUnderTest(std::string serverName, std::string targetUrl,
                               std::vector<std::string> protocols) {
  caFile_ = ca_.WriteCertificateFile(dir_.Path() + "/ca.pem");
  auto tls = vantorel::testing::ServerTls(ca_, dir_.Path(), std::move(protocols));
  types::RemoteConfig config;
  config.ServerName = std::move(serverName);
  config.TargetUrl = std::move(targetUrl);
  auto proxy = setup(config);
  if (!proxy.ok()) throw std::runtime_error("cannot set the proxy up");
  server_ = std::make_unique<server::HttpsServer>(tls, requestHandler(config.ServerName, *proxy));
  if (server_->Listen(0)) throw std::runtime_error("cannot listen");
}

ProxyUnderTest::~ProxyUnderTest() { server_->Shutdown(); }

Answer Fetch(std::uint16_t port, const std::string& caFile, const std::string& target,
             const std::vector<std::string>& headers, const std::string& method,
             const std::string& body) {
  vantorel::testing::CurlRequest request{
      .url = "https://localhost:" + std::to_string(port) + target,
      .method = method,
      .headers = headers,
      .caFile = caFile,
      .httpVersion = CURL_HTTP_VERSION_1_1,
  };
  if (!body.empty()) request.body = body;
  return vantorel::testing::CurlFetch(std::move(request));
}

}  // namespace vantorel::proxy::testing
