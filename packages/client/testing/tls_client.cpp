#include "packages/client/testing/tls_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <utility>

namespace vantorel::testing {
namespace {

int connectTo(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  return fd;
}

}  // namespace

RawClient::RawClient(std::uint16_t port, const std::string& caFile, bool tls,
                     std::string_view alpnOffer) {
  fd_ = connectTo(port);
  if (fd_ < 0) return;
  if (!tls) {
    connected_ = true;
    return;
  }
  ctx_ = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr);
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  ssl_ = SSL_new(ctx_);
  SSL_set_tlsext_host_name(ssl_, "localhost");
  SSL_set1_host(ssl_, "localhost");
  if (!alpnOffer.empty()) {
    SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(alpnOffer.data()),
                        static_cast<unsigned int>(alpnOffer.size()));
  }
  SSL_set_fd(ssl_, fd_);
  connected_ = SSL_connect(ssl_) == 1;
}

std::string RawClient::Alpn() const {
  if (ssl_ == nullptr) return {};
  const unsigned char* chosen = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl_, &chosen, &length);
  return chosen == nullptr ? std::string()
                           : std::string(reinterpret_cast<const char*>(chosen), length);
}

RawClient::~RawClient() { Close(); }

void RawClient::Close() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
  ssl_ = nullptr;
  ctx_ = nullptr;
  fd_ = -1;
  connected_ = false;
}

bool RawClient::Send(std::string_view bytes) {
  if (!connected_) return false;
  while (!bytes.empty()) {
    int n = ssl_ != nullptr
                ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                : static_cast<int>(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL));
    if (n <= 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

std::string RawClient::ReadSome() {
  if (!pending_.empty()) return std::exchange(pending_, {});
  if (!connected_) return {};
  char buffer[16384];
  int n = ssl_ != nullptr ? SSL_read(ssl_, buffer, sizeof(buffer))
                          : static_cast<int>(::recv(fd_, buffer, sizeof(buffer), 0));
  if (n <= 0) return {};
  return std::string(buffer, n);
}

std::string RawClient::ReadUntil(std::string_view marker) {
  std::string received;
  while (received.find(marker) == std::string::npos) {
    std::string more = ReadSome();
    if (more.empty()) break;
    received += more;
  }
  // Bytes after the marker wait for the next read.
  std::size_t end = received.find(marker);
  if (end != std::string::npos) {
    end += marker.size();
    pending_ = received.substr(end);
    received.resize(end);
  }
  return received;
}

std::string RawClient::ReadAll() {
  std::string received;
  for (std::string more = ReadSome(); !more.empty(); more = ReadSome()) received += more;
  return received;
}

bool PortAccepts(std::uint16_t port) {
  int fd = connectTo(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace vantorel::testing
