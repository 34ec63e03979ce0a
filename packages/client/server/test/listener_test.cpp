// The listening socket's claim on its port, on each system's own terms: no
// other socket may bind the port while the server listens on it (on Windows,
// where SO_REUSEADDR would let one, the listener holds it exclusively), and
// the server cannot listen on a port another socket holds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "packages/client/server/https_server.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace vantorel::server {
namespace {

using ::testing::StartsWith;

#ifdef _WIN32
using RawSocket = SOCKET;
constexpr RawSocket kNoSocket = INVALID_SOCKET;
void closeRaw(RawSocket s) { closesocket(s); }
#else
using RawSocket = int;
constexpr RawSocket kNoSocket = -1;
void closeRaw(RawSocket s) { ::close(s); }
#endif

// A plain socket bound to one address of `port`, for the other side of the
// contest: optionally with SO_REUSEADDR, listening once bound.
class RawListener {
 public:
  RawListener(const std::string& address, std::uint16_t port, bool reuseAddress) {
    sockaddr_storage storage{};
    socklen_t size = 0;
    int family = AF_INET;
    if (address.find(':') != std::string::npos) {
      auto* six = reinterpret_cast<sockaddr_in6*>(&storage);
      six->sin6_family = AF_INET6;
      six->sin6_port = htons(port);
      inet_pton(AF_INET6, address.c_str(), &six->sin6_addr);
      size = sizeof(sockaddr_in6);
      family = AF_INET6;
    } else {
      auto* four = reinterpret_cast<sockaddr_in*>(&storage);
      four->sin_family = AF_INET;
      four->sin_port = htons(port);
      inet_pton(AF_INET, address.c_str(), &four->sin_addr);
      size = sizeof(sockaddr_in);
    }
    socket_ = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
    if (socket_ == kNoSocket) return;
    int on = 1;
    if (reuseAddress) {
      ::setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on),
                   sizeof(on));
    }
    bound_ = ::bind(socket_, reinterpret_cast<const sockaddr*>(&storage), size) == 0 &&
             ::listen(socket_, 1) == 0;
  }
  ~RawListener() {
    if (socket_ != kNoSocket) closeRaw(socket_);
  }
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  bool Bound() const { return bound_; }

 private:
  RawSocket socket_ = kNoSocket;
  bool bound_ = false;
};

class ListenerTest : public ::testing::Test {
 protected:
  std::unique_ptr<HttpsServer> makeServer() {
    return std::make_unique<HttpsServer>(
        std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server),
        [](const asio::any_io_executor&) { return std::shared_ptr<Handler>(); });
  }
};

// What the listener asks of the system, read back: the contest above shows
// the outcome only where the system has the semantics (Wine, for one, keeps
// those of Linux, where a listening socket's port is never shared).
TEST(ListenerOptionsTest, ExclusiveOnWindowsReusableAfterTimeWaitElsewhere) {
  asio::io_context context;
  asio::ip::tcp::acceptor acceptor(context);
  acceptor.open(asio::ip::tcp::v6());
  boost::system::error_code ec;
  SetListenerOptions(acceptor, ec);
  ASSERT_FALSE(ec) << ec.message();
  asio::ip::tcp::acceptor::reuse_address reuse;
  acceptor.get_option(reuse);
#ifdef _WIN32
  asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE> exclusive;
  acceptor.get_option(exclusive);
  EXPECT_TRUE(exclusive.value());
  EXPECT_FALSE(reuse.value());
#else
  // A restarted server binds again while connections of the one before wait
  // out TIME_WAIT.
  EXPECT_TRUE(reuse.value());
#endif
}

TEST_F(ListenerTest, NoOtherSocketBindsThePortWhileTheServerListens) {
  auto server = makeServer();
  ASSERT_FALSE(server->Listen(0));
  std::uint16_t port = server->Port();

  // Wildcard and specific addresses, with and without SO_REUSEADDR: on
  // Windows SO_REUSEADDR (or a more specific address) is how a socket binds
  // over a port that another socket holds without exclusive use.
  for (const char* address : {"0.0.0.0", "127.0.0.1", "::", "::1"}) {
    for (bool reuse : {false, true}) {
      SCOPED_TRACE(std::string(address) + (reuse ? " with SO_REUSEADDR" : ""));
      RawListener other(address, port, reuse);
      EXPECT_FALSE(other.Bound());
    }
  }
  errors::Error second = makeServer()->Listen(port);
  ASSERT_TRUE(second);
  EXPECT_THAT(second.Message(), StartsWith("listen tcp :" + std::to_string(port) + ": "));
}

TEST_F(ListenerTest, ListenFailsOnAPortAnotherSocketHolds) {
  for (const char* address : {"0.0.0.0", "::", "127.0.0.1"}) {
    for (bool reuse : {false, true}) {
      SCOPED_TRACE(std::string(address) + (reuse ? " with SO_REUSEADDR" : ""));
      // A free port for the holder: one the server was given, then let go.
      std::uint16_t port = 0;
      {
        auto probe = makeServer();
        ASSERT_FALSE(probe->Listen(0));
        port = probe->Port();
      }
      RawListener holder(address, port, reuse);
      ASSERT_TRUE(holder.Bound());
      errors::Error err = makeServer()->Listen(port);
      ASSERT_TRUE(err);
      EXPECT_THAT(err.Message(), StartsWith("listen tcp :" + std::to_string(port) + ": "));
    }
  }
}

}  // namespace
}  // namespace vantorel::server
