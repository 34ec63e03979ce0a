// windows-client.exe's lines on its standard output and standard error end in
// a line feed alone, as on every other system and as in its log file: the C
// runtime opens both in text mode, which would turn each line feed into CR LF
// for whoever reads them (a script, an installer's log, a service wrapper).
// Runs the real executable from the same folder with both streams in files.
// clang-format off
#include <windows.h>
// clang-format on

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Outcome {
  DWORD status = 0;
  std::string out;
  std::string err;
};

std::string readAll(const std::wstring& path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::wstring folderOfThisProgram() {
  std::wstring path(MAX_PATH, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  return path.substr(0, path.find_last_of(L"\\/") + 1);
}

// Runs windows-client.exe with `arguments`, standard input empty, and
// standard output and error each written to a file of their own.
Outcome runClient(const std::wstring& arguments) {
  Outcome run;
  std::wstring temp(MAX_PATH + 1, L'\0');
  temp.resize(GetTempPathW(static_cast<DWORD>(temp.size()), temp.data()));
  std::wstring stem = temp + L"standard_streams_test_" + std::to_wstring(GetCurrentProcessId());
  std::wstring outPath = stem + L".out";
  std::wstring errPath = stem + L".err";

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  auto create = [&](const std::wstring& path) {
    return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  HANDLE out = create(outPath);
  HANDLE err = create(errPath);
  EXPECT_NE(in, INVALID_HANDLE_VALUE);
  EXPECT_NE(out, INVALID_HANDLE_VALUE);
  EXPECT_NE(err, INVALID_HANDLE_VALUE);

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION process{};
  std::wstring exe = folderOfThisProgram() + L"windows-client.exe";
  std::wstring commandLine = L"\"" + exe + L"\" " + arguments;
  BOOL started = CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                nullptr, &startup, &process);
  EXPECT_TRUE(started) << "CreateProcessW failed with " << GetLastError();
  if (started) {
    EXPECT_EQ(WaitForSingleObject(process.hProcess, 120000), WAIT_OBJECT_0);
    GetExitCodeProcess(process.hProcess, &run.status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  CloseHandle(in);
  CloseHandle(out);
  CloseHandle(err);
  run.out = readAll(outPath);
  run.err = readAll(errPath);
  DeleteFileW(outPath.c_str());
  DeleteFileW(errPath.c_str());
  return run;
}

TEST(StandardStreamsTest, LinesEndInALineFeedAlone) {
  // Line prompt on standard input (empty here), so that register fails at
  // once and logs on standard error before any log file is opened.
  ASSERT_TRUE(SetEnvironmentVariableW(L"TERM", L"dumb"));
  struct Case {
    std::wstring arguments;
    DWORD status;
    bool onError;          // the lines are on standard error, else on standard output
    std::string expected;  // a text among them
  };
  const std::vector<Case> cases = {
      {L"--help", 0, false, "Usage:\n"},
      {L"no-such-command", 1, true, "unknown command \"no-such-command\""},
      {L"register", 1, true, "failed to register client: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.arguments.begin(), c.arguments.end()));
    Outcome run = runClient(c.arguments);
    EXPECT_EQ(run.status, c.status);
    const std::string& lines = c.onError ? run.err : run.out;
    EXPECT_THAT(lines, HasSubstr(c.expected));
    EXPECT_THAT(lines, HasSubstr("\n"));
    EXPECT_THAT(run.out, Not(HasSubstr("\r"))) << run.out;
    EXPECT_THAT(run.err, Not(HasSubstr("\r"))) << run.err;
  }
}

}  // namespace
