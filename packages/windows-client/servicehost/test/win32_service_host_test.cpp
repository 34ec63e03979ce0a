/*
 * Tests the Win32 service layer without installing a service. The cases for quoting, exit codes
 * and error messages compare return values with fixed expectations. The status reporter is driven
 * through a fake send function that can be told to refuse, while a log capture records what it
 * writes. The session lookup and the host run against the real system, the host in a process the
 * service manager did not start, so its run has to fail before the handler is reached.
 */
#include <gtest/gtest.h>

// clang-format off
#include <windows.h>
// clang-format on

#include <vector>

#include "packages/client/testing/log_capture.hpp"
#include "packages/windows-client/servicehost/win32_service_host.hpp"

namespace vantorel::servicehost {
namespace {

TEST(QuoteWindowsArgumentTest, FollowsTheWindowsArgumentRules) {
  struct Case {
    std::string word;
    std::string quoted;
  };
  // Wrapping and escaping are separate decisions: a space, a tab or an empty word brings
  // surrounding quotes, while an inner quote alone is just escaped, so a"b becomes a\"b with no
  // wrapping. An unwrapped empty word would vanish from the command line.
  const Case cases[] = {
      {"run", "run"},
      {"", "\"\""},
      {"C:\\agent\\windows-client.exe", "C:\\agent\\windows-client.exe"},
      {"C:\\Program Files\\agent\\windows-client.exe",
       "\"C:\\Program Files\\agent\\windows-client.exe\""},
      {"a\tb", "\"a\tb\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\"b", "a\\\"b"},
      {"a\\\"b", "a\\\\\\\"b"},                // backslash before a quote: doubled, then \"
      {"C:\\dir\\", "C:\\dir\\"},              // no space: trailing backslash kept as is
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},  // wrapped: trailing backslash doubled
      {"C:\\my dir\\\\", "\"C:\\my dir\\\\\\\\\""},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteWindowsArgument(c.word), c.quoted) << c.word;
}

TEST(StoppedExitCodeTest, ServiceSpecificCodesGoOutUnderError1066) {
  struct Case {
    bool serviceSpecific;
    std::uint32_t code;
    StoppedExitCodes expected;
  };
  // Error 1066 tells Windows to look in the service-specific field, so 42 goes out as {1066, 42},
  // while a plain 5 stays in the first field. Zero means success even with the flag set and must
  // not turn into 1066.
  const Case cases[] = {
      {false, 0, {0, 0}},
      {true, 0, {0, 0}},
      {false, 5, {5, 0}},
      {true, 42, {1066, 42}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StoppedExitCode(c.serviceSpecific, c.code), c.expected)
        << c.serviceSpecific << " " << c.code;
  }
}

TEST(WinErrorTest, GivesTheSystemMessageWithoutLineBreaks) {
  // The wording differs between systems (and Wine); its form does not.
  for (DWORD code : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_SERVICE_DOES_NOT_EXIST}) {
    std::string message = WinError(code).Message();
    ASSERT_FALSE(message.empty()) << code;
    EXPECT_NE(message.back(), '\n') << code;
    EXPECT_NE(message.back(), '\r') << code;
    // Searching backwards from position 0 can match only at the start, so this asserts that the
    // numeric fallback was not used.
    EXPECT_EQ(message.rfind("winapi error", 0), std::string::npos) << message;
  }
  // A code the system has no text for falls back to its number in decimal: 0x2000FFFF is
  // 536936447.
  EXPECT_EQ(WinError(0x2000FFFF).Message(), "winapi error #536936447");
}

TEST(StatusReporterTest, EveryStatusGoesOutAndOnlyTheFirstRefusalIsLogged) {
  testing::LogCapture log;
  std::vector<DWORD> sent;
  bool refuse = false;
  StatusReporter reporter([&](SERVICE_STATUS& status) {
    sent.push_back(status.dwCurrentState);
    // The reason for a refusal travels through the thread's last error, so it is set just before
    // returning false; the logged line is later checked for this code's message.
    if (refuse) SetLastError(ERROR_INVALID_DATA);
    return !refuse;
  });
  SERVICE_STATUS status{};
  for (DWORD state : {SERVICE_START_PENDING, SERVICE_RUNNING}) {
    status.dwCurrentState = state;
    reporter.Report(status);
  }
  EXPECT_TRUE(log.Lines().empty());
  refuse = true;
  for (DWORD state : {SERVICE_STOP_PENDING, SERVICE_STOPPED}) {
    status.dwCurrentState = state;
    reporter.Report(status);
  }
  EXPECT_EQ(sent, (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_STOP_PENDING,
                                      SERVICE_STOPPED}));
  // Two reports were refused, stop pending and stopped, yet one message is logged; both states
  // still reached the send function.
  ASSERT_EQ(log.Messages().size(), 1u);
  EXPECT_NE(log.Messages()[0].find("failed to report service status"), std::string::npos)
      << log.Messages()[0];
  EXPECT_NE(log.Messages()[0].find(WinError(ERROR_INVALID_DATA).Message()), std::string::npos)
      << log.Messages()[0];
}

TEST(SessionOfProcessTest, ReadsTheSessionWithoutOpeningTheProcess) {
  DWORD expected = 0;
  ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &expected));
  auto own = SessionOfProcess(GetCurrentProcessId());
  ASSERT_TRUE(own.ok()) << own.error().Message();
  // The result has two layers: the outer one tells whether the lookup worked, the inner one
  // whether the process was found.
  ASSERT_TRUE(own->has_value());
  EXPECT_EQ(**own, expected);

  // A process that has ended is not listed (process ids are multiples of 4).
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  // CreateProcessW may write into its command line, so this has to be a modifiable array and not a
  // pointer to a literal.
  wchar_t commandLine[] = L"cmd.exe /c exit";
  ASSERT_TRUE(CreateProcessW(nullptr, commandLine, nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                             nullptr, nullptr, &startup, &child));
  // The lookup below is meaningful only once the child has exited, and an open handle would keep
  // its process object alive.
  WaitForSingleObject(child.hProcess, INFINITE);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  auto ended = SessionOfProcess(child.dwProcessId);
  ASSERT_TRUE(ended.ok()) << ended.error().Message();
  EXPECT_FALSE(ended->has_value());
}

TEST(Win32ServiceHostTest, RunFailsAtOnceWhenTheManagerDidNotStartTheProcess) {
  // A handler whose execution is itself the failure, which shows that the host gives up before
  // calling it.
  class NeverRun final : public Handler {
   public:
    std::pair<bool, std::uint32_t> Execute(const std::vector<std::string>&,
                                           Channel<ControlRequest>&,
                                           Channel<ServiceStatus>&) override {
      ADD_FAILURE() << "Execute ran outside the service manager";
      return {false, 0};
    }
  } handler;
  Win32ServiceHost host;
  auto isService = host.IsService();
  ASSERT_TRUE(isService.ok()) << isService.error().Message();
  EXPECT_FALSE(*isService);
  auto err = host.Run("VantorelProxyTest", handler);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), WinError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT).Message());
}

}  // namespace
}  // namespace vantorel::servicehost
