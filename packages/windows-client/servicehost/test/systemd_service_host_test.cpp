/*
 * Tests Run from both sides: a real SIGTERM sent to the test process goes in, and the messages a
 * datagram socket receives come out. The environment decides the outcome, as INVOCATION_ID makes
 * the process count as a service and NOTIFY_SOCKET directs the notifications, so the tests set or
 * clear these variables themselves.
 */
#include "packages/windows-client/servicehost/systemd_service_host.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace vantorel::servicehost {
namespace {

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
 public:
  NotifySocket() {
    path_ = "/tmp/vantorel-notify-" + std::to_string(::getpid());
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds, so the zeroed structure keeps a
    // terminator.
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  }
  ~NotifySocket() {
    ::unsetenv("NOTIFY_SOCKET");
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  std::string Next() {
    char buffer[512];
    // Blocks until a message arrives. One datagram is one Notify call, so messages do not run
    // together; a failed read gives an empty string.
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// Reports start pending and running, then waits for one request.
class StopOnRequest : public Handler {
 public:
  std::pair<bool, std::uint32_t> Execute(const std::vector<std::string>&,
                                         Channel<ControlRequest>& requests,
                                         Channel<ServiceStatus>& statuses) override {
    statuses.Send({ServiceState::kStartPending, 0, 0, 0});
    statuses.Send({ServiceState::kRunning, 7, 0, 0});
    auto request = requests.Receive();
    // If the channel closes first, Cmd is 0, which differs from kCmdStop.
    received = request ? *request : ControlRequest{};
    statuses.Send({ServiceState::kStopPending, 0, 0, 0});
    return {false, 0};
  }
  ControlRequest received;
};

TEST(SystemdServiceHostTest, RunFailsAtOnceWithoutTheServiceManager) {
  ::unsetenv("INVOCATION_ID");
  SystemdServiceHost host;
  StopOnRequest handler;
  EXPECT_FALSE(*host.IsService());
  // An Error converts to true when it holds a failure.
  EXPECT_TRUE(host.Run("VantorelProxy", handler));
}

TEST(SystemdServiceHostTest, SigtermBecomesAStopRequestAndStatusesAreNotified) {
  ::setenv("INVOCATION_ID", "0123456789abcdef", 1);
  NotifySocket notify;
  SystemdServiceHost host;
  EXPECT_TRUE(*host.IsService());
  StopOnRequest handler;
  errors::Error runError;
  std::thread run([&] { runError = host.Run("VantorelProxy", handler); });

  EXPECT_EQ(notify.Next(), "STATUS=start pending");
  // Waiting for this message guarantees that Run has installed its signal handler; an earlier
  // SIGTERM could end the test process.
  EXPECT_EQ(notify.Next(), "READY=1\nSTATUS=running");
  ::kill(::getpid(), SIGTERM);
  EXPECT_EQ(notify.Next(), "STOPPING=1\nSTATUS=stop pending");
  EXPECT_EQ(notify.Next(), "STATUS=stopped");
  // runError and handler.received are written on other threads, so they are read only after the
  // join.
  run.join();
  EXPECT_FALSE(runError);
  EXPECT_EQ(handler.received.Cmd, kCmdStop);
  EXPECT_EQ(handler.received.CurrentStatus.State, ServiceState::kRunning);
  ::unsetenv("INVOCATION_ID");
}

}  // namespace
}  // namespace vantorel::servicehost
