#include "packages/client/platform/sockets.hpp"

#ifdef _WIN32
// clang-format off
#include <winsock2.h>
#include <mstcpip.h>
// clang-format on

#include "packages/client/platform/windows_text.hpp"
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#endif

#include <string>

namespace vantorel::platform {

#ifdef _WIN32

errors::Error EnableKeepAlive(NativeSocket socket, std::chrono::seconds idle,
                              std::chrono::seconds interval) {
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<u_long>(std::chrono::milliseconds(idle).count());
  values.keepaliveinterval = static_cast<u_long>(std::chrono::milliseconds(interval).count());
  DWORD returned = 0;
  if (WSAIoctl(static_cast<SOCKET>(socket), SIO_KEEPALIVE_VALS, &values, sizeof(values), nullptr, 0,
               &returned, nullptr, nullptr) != 0) {
    return errors::Error("WSAIoctl SIO_KEEPALIVE_VALS: " +
                         Win32Message(static_cast<unsigned long>(WSAGetLastError())));
  }
  return {};
}

#else

errors::Error EnableKeepAlive(NativeSocket socket, std::chrono::seconds idle,
                              std::chrono::seconds interval) {
  int on = 1;
  int idleSeconds = static_cast<int>(idle.count());
  int intervalSeconds = static_cast<int>(interval.count());
  if (::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0 ||
      ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof(idleSeconds)) != 0 ||
      ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof(intervalSeconds)) !=
          0) {
    return errors::Error(std::string("setsockopt: ") + std::strerror(errno));
  }
  return {};
}

#endif

}  // namespace vantorel::platform
