// The Windows side of the platform's file helpers, which the service host and
// the agent's files beside the executable rely on.

#include <gtest/gtest.h>

// clang-format off
#include <windows.h>
// clang-format on
#undef ReplaceFile

#include <string>

#include "packages/client/platform/files.hpp"
#include "packages/windows-client/servicehost/win32_service_host.hpp"

namespace vantorel::platform {
namespace {

using servicehost::Widen;

TEST(Win32PathTest, DirNameAndJoinUseBackslashesAndKeepDriveRoots) {
  struct Case {
    std::string path;
    std::string dir;
  };
  const Case cases[] = {
      {"C:\\Program Files\\Vantorel\\windows-client.exe", "C:\\Program Files\\Vantorel"},
      {"C:\\windows-client.exe", "C:\\"},
      {"C:/agent/windows-client.exe", "C:/agent"},
      {"windows-client.exe", "."},
  };
  for (const Case& c : cases) EXPECT_EQ(DirName(c.path), c.dir) << c.path;
  EXPECT_EQ(JoinPath("C:\\agent", "vantorel-proxy.log"), "C:\\agent\\vantorel-proxy.log");
  EXPECT_EQ(JoinPath("C:\\", "vantorel-proxy.log"), "C:\\vantorel-proxy.log");
}

TEST(Win32FilesTest, ReplaceFileReplacesExistingAndReadOnlyFilesUnderUnicodePaths) {
  wchar_t temp[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  std::string dir = servicehost::Narrow(std::wstring(temp, n)) + "vantorel \xC3\xA4 files " +
                    std::to_string(GetCurrentProcessId());
  ASSERT_FALSE(CreateDirectories(JoinPath(dir, "config"), 0755));
  ASSERT_FALSE(CreateDirectories(JoinPath(dir, "config"), 0755)) << "existing is fine";
  std::string path = JoinPath(JoinPath(dir, "config"), "remote.config.json");

  ASSERT_FALSE(ReplaceFile(path, "a much longer earlier content", 0644));
  ASSERT_FALSE(ReplaceFile(path, "short", 0644));
  EXPECT_EQ(*ReadFile(path), "short");
  ASSERT_FALSE(ReplaceFile(path, "read-only", 0400));
  EXPECT_NE(GetFileAttributesW(Widen(path).c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  ASSERT_FALSE(ReplaceFile(path, "after read-only", 0600));
  EXPECT_EQ(*ReadFile(path), "after read-only");
  EXPECT_EQ(GetFileAttributesW(Widen(path + ".tmp").c_str()), INVALID_FILE_ATTRIBUTES);

  auto missing = ReadFile(JoinPath(dir, "nothing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            "open " + JoinPath(dir, "nothing") + ": no such file or directory");

  DeleteFileW(Widen(path).c_str());
  RemoveDirectoryW(Widen(JoinPath(dir, "config")).c_str());
  RemoveDirectoryW(Widen(dir).c_str());
}

}  // namespace
}  // namespace vantorel::platform
