#include "packages/client/platform/sockets.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace vantorel::platform {
namespace {

#ifdef _WIN32
// The per-socket options of Windows 10 1709 and later, which the mingw
// headers do not define; only read back here.
constexpr int kKeepIdle = 3;
constexpr int kKeepInterval = 17;
using OptionValue = DWORD;
using Length = int;
void closeSocket(NativeSocket s) { closesocket(static_cast<SOCKET>(s)); }
#else
constexpr int kKeepIdle = TCP_KEEPIDLE;
constexpr int kKeepInterval = TCP_KEEPINTVL;
using OptionValue = int;
using Length = socklen_t;
void closeSocket(NativeSocket s) { ::close(s); }
#endif

// A connected pair of TCP sockets on the IPv4 loopback.
class SocketsTest : public ::testing::Test {
 protected:
  SocketsTest() {
#ifdef _WIN32
    WSADATA data;
    EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
#endif
    NativeSocket listener = static_cast<NativeSocket>(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Length size = sizeof(address);
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    client_ = static_cast<NativeSocket>(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    EXPECT_EQ(::connect(client_, reinterpret_cast<sockaddr*>(&address), size), 0);
    accepted_ = static_cast<NativeSocket>(::accept(listener, nullptr, nullptr));
    closeSocket(listener);
    sockaddr_in local{};
    size = sizeof(local);
    EXPECT_EQ(::getsockname(client_, reinterpret_cast<sockaddr*>(&local), &size), 0);
    clientPort_ = ntohs(local.sin_port);
  }
  ~SocketsTest() override {
    closeSocket(client_);
    closeSocket(accepted_);
#ifdef _WIN32
    WSACleanup();
#endif
  }

  // The option's value, or nullopt when the system does not report it.
  std::optional<long> option(int level, int name) const {
    OptionValue value = 0;
    Length size = sizeof(value);
    if (::getsockopt(client_, level, name, reinterpret_cast<char*>(&value), &size) != 0) {
      return std::nullopt;
    }
    return static_cast<long>(value);
  }

  // Under Wine the socket is a Linux one, and Linux shows its armed
  // keep-alive timer in /proc/net/tcp (Wine's drive Z: is the root): the
  // seconds left until the first probe, or nullopt when that cannot be seen.
  std::optional<double> keepAliveTimerSeen() const {
    std::ifstream table("Z:\\proc\\net\\tcp");
    std::string line;
    char local[32];
    std::snprintf(local, sizeof(local), "0100007F:%04X", clientPort_);
    while (std::getline(table, line)) {
      // "sl local rem st tx:rx tr:when retrnsmt ..."
      std::istringstream fields(line);
      std::string slot, localAddress, remote, state, queues, timer;
      fields >> slot >> localAddress >> remote >> state >> queues >> timer;
      if (localAddress != local || state != "01") continue;
      std::size_t colon = timer.find(':');
      if (colon == std::string::npos || timer.substr(0, colon) != "02") return std::nullopt;
      // In clock ticks of 1/100 s.
      return std::stoul(timer.substr(colon + 1), nullptr, 16) / 100.0;
    }
    return std::nullopt;
  }

  NativeSocket client_;
  NativeSocket accepted_;
  std::uint16_t clientPort_ = 0;
};

TEST_F(SocketsTest, KeepAliveProbesAfterTheGivenIdleTimeAndInterval) {
  ASSERT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 0);
  ASSERT_FALSE(EnableKeepAlive(client_, std::chrono::seconds(30), std::chrono::seconds(20)));
  EXPECT_NE(option(SOL_SOCKET, SO_KEEPALIVE).value_or(0), 0);
  std::optional<long> idle = option(IPPROTO_TCP, kKeepIdle);
  std::optional<long> interval = option(IPPROTO_TCP, kKeepInterval);
  if (idle || interval) {
    EXPECT_EQ(idle, 30);
    EXPECT_EQ(interval, 20);
    return;
  }
  // Wine reports neither time; the system's socket below shows the first.
  std::optional<double> timer = keepAliveTimerSeen();
  if (!timer) GTEST_SKIP() << "this system shows no keep-alive times";
  EXPECT_GT(*timer, 20.0);
  EXPECT_LE(*timer, 30.0);
}

TEST_F(SocketsTest, KeepAliveOnSomethingThatIsNoSocketFails) {
  errors::Error err = EnableKeepAlive(static_cast<NativeSocket>(-1), std::chrono::seconds(30),
                                      std::chrono::seconds(30));
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.Message().empty());
}

}  // namespace
}  // namespace vantorel::platform
