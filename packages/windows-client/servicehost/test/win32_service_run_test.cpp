/*
 * Runs a real service under the Windows service manager and checks how it answers controls. The
 * fixture copies the service program to a folder of its own, installs it and opens handles to it;
 * teardown stops and removes it again. The test follows two channels: the status the manager
 * reports, and the log the service writes beside its program. Both change asynchronously, so they
 * are polled with a time limit. It needs the right to create services.
 */
#include <gtest/gtest.h>

// clang-format off
#include <windows.h>
// clang-format on

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "packages/client/platform/files.hpp"
#include "packages/windows-client/install/install.hpp"
#include "packages/windows-client/servicehost/win32_service_host.hpp"

namespace vantorel::install {
namespace {

using servicehost::Widen;

// The name under which win32_test_service runs itself.
constexpr const char* kName = "VantorelProxyTest";
constexpr DWORD kAcceptsAll =
    SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN;

// GetTempPathW returns the length without the terminator, and the path ends in a backslash, so a
// folder name can be appended directly.
std::string TempDirectory() {
  wchar_t buffer[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
  return servicehost::Narrow(std::wstring(buffer, n));
}

// Polls the service's status until `done` holds or 30 seconds have passed;
// gives the last status seen.
SERVICE_STATUS WaitForStatus(SC_HANDLE service,
                             const std::function<bool(const SERVICE_STATUS&)>& done) {
  // Zeroed so that a failing first query returns state 0, which is no valid service state and
  // fails a caller's comparison.
  SERVICE_STATUS status{};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (QueryServiceStatus(service, &status) && !done(status) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status;
}

// A timeout is not signalled separately: the caller has to compare the returned state with the one
// it wanted.
SERVICE_STATUS WaitForState(SC_HANDLE service, DWORD state) {
  return WaitForStatus(service, [&](const SERVICE_STATUS& s) { return s.dwCurrentState == state; });
}

// The service program runs from a folder whose name holds a space, so the
// manager has to take its quoted path from the stored command line.
class Win32ServiceRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto self = platform::ExecutablePath();
    ASSERT_TRUE(self.ok());
    folder_ = TempDirectory() + "vantorel service test " + std::to_string(GetCurrentProcessId());
    ASSERT_TRUE(CreateDirectoryW(Widen(folder_).c_str(), nullptr));
    program_ = platform::JoinPath(folder_, "win32_test_service.exe");
    std::string source = platform::JoinPath(platform::DirName(*self), "win32_test_service.exe");
    // TRUE makes the copy fail if the target already exists, so a stale program is not silently
    // reused.
    ASSERT_TRUE(CopyFileW(Widen(source).c_str(), Widen(program_).c_str(), TRUE)) << source;

    // Has to come before Install, which is handed no program path; otherwise the test's own
    // executable would be the current one.
    platform::SetExecutablePathForTesting(program_);
    Remove(kName, host_);  // a leftover of an aborted run
    ASSERT_FALSE(Install({kName, "Vantorel Proxy Test"}, host_));
    manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager_, nullptr);
    service_ = OpenServiceW(manager_, Widen(kName).c_str(), SERVICE_ALL_ACCESS);
    ASSERT_NE(service_, nullptr);
  }

  // GoogleTest calls this even after a fatal failure in SetUp, so either handle may still be null.
  void TearDown() override {
    if (service_ != nullptr) {
      SERVICE_STATUS status{};
      // The result is ignored because the test may have stopped the service already; the wait then
      // ends at its first query.
      ControlService(service_, SERVICE_CONTROL_STOP, &status);
      WaitForState(service_, SERVICE_STOPPED);
      // Windows keeps a service marked for deletion until its last handle is closed, so the
      // handles go before Remove.
      CloseServiceHandle(service_);
    }
    if (manager_ != nullptr) CloseServiceHandle(manager_);
    Remove(kName, host_);
    platform::SetExecutablePathForTesting("");
    DeleteFileW(Widen(platform::JoinPath(folder_, "service.log")).c_str());
    // The service's process may hold its program a moment after it stopped.
    for (int i = 0; i < 50 && !DeleteFileW(Widen(program_).c_str()); ++i) {
      // At most 50 pauses of 100 ms, about five seconds in all.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Succeeds only on an empty folder, hence after the log and the program are deleted.
    RemoveDirectoryW(Widen(folder_).c_str());
  }

  // A log that cannot be read counts as empty, so pollers simply try again.
  std::string serviceLog() {
    auto log = platform::ReadFile(platform::JoinPath(folder_, "service.log"));
    return log.ok() ? *log : "";
  }

  servicehost::Win32ServiceHost host_;
  std::string folder_;
  std::string program_;
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
};

TEST_F(Win32ServiceRunTest, AnswersTheManagersControlsAndCancelsTheRuntimeContextOnStop) {
  ASSERT_TRUE(StartServiceW(service_, 0, nullptr)) << GetLastError();
  SERVICE_STATUS status{};
  ASSERT_TRUE(QueryServiceStatus(service_, &status));
  // Starting is asynchronous: by the time of this query the service may be pending or already
  // running.
  EXPECT_TRUE(status.dwCurrentState == SERVICE_START_PENDING ||
              status.dwCurrentState == SERVICE_RUNNING)
      << status.dwCurrentState;
  status = WaitForState(service_, SERVICE_RUNNING);
  ASSERT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING)) << serviceLog();
  EXPECT_EQ(status.dwControlsAccepted, kAcceptsAll);
  EXPECT_EQ(status.dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));

  struct Step {
    DWORD control;
    DWORD state;  // the state reported afterwards
  };
  // The steps depend on their order, each starting from the state the previous one left.
  // Interrogating must not change the state, whether running or paused, and a second continue
  // leaves the service running.
  const Step steps[] = {
      {SERVICE_CONTROL_INTERROGATE, SERVICE_RUNNING},
      {SERVICE_CONTROL_PAUSE, SERVICE_PAUSED},
      {SERVICE_CONTROL_INTERROGATE, SERVICE_PAUSED},
      {SERVICE_CONTROL_CONTINUE, SERVICE_RUNNING},
      {SERVICE_CONTROL_CONTINUE, SERVICE_RUNNING},
      {129, SERVICE_RUNNING},  // a user-defined code the handler does not know
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.control);
    ASSERT_TRUE(ControlService(service_, step.control, &status)) << GetLastError();
    status = WaitForState(service_, step.state);
    EXPECT_EQ(status.dwCurrentState, step.state);
    EXPECT_EQ(status.dwControlsAccepted, kAcceptsAll);
  }
  // The unknown control is logged once the handler took it.
  auto logged = [&](const std::string& text) {
    // Rereads the log up to 300 times, 20 ms apart, so about six seconds; the read after the loop
    // decides.
    for (int i = 0; i < 300 && serviceLog().find(text) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return serviceLog().find(text) != std::string::npos;
  };
  // Control 129 leaves the state at running, so the status cannot show that it arrived; the log
  // line does.
  EXPECT_TRUE(logged(" ERROR unexpected control request cmd=129\n")) << serviceLog();

  ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &status)) << GetLastError();
  status = WaitForState(service_, SERVICE_STOPPED);
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(status.dwWin32ExitCode, 0u);
  EXPECT_EQ(status.dwServiceSpecificExitCode, 0u);

  // Run returned without error once stopped was reported.
  EXPECT_TRUE(logged(" Service stopped\n")) << serviceLog();
  // Read after the final line has appeared, so that lines written earlier are included. Each is
  // searched for separately, so their relative order is not checked.
  std::string log = serviceLog();
  for (const char* line :
       {" Running as a service\n", " parent services.exe\n", " Running service\n",
        " runtime started\n", " runtime context canceled\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "in:\n" << log;
  }
}

}  // namespace
}  // namespace vantorel::install
