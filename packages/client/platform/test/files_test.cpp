#include "packages/client/platform/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace vantorel::platform {
namespace {

TEST(PathTest, DirNameAndJoin) {
  EXPECT_EQ(DirName("/opt/agent/windows-client"), "/opt/agent");
  EXPECT_EQ(DirName("/windows-client"), "/");
  EXPECT_EQ(DirName("windows-client"), ".");
  EXPECT_EQ(DirName(""), ".");
  EXPECT_EQ(JoinPath("/opt/agent", "vantorel-proxy.log"), "/opt/agent/vantorel-proxy.log");
  EXPECT_EQ(JoinPath("/", "x"), "/x");
}

TEST(FilesTest, ReplaceFileSwapsWholeContentWithTheGivenMode) {
  auto dir = std::filesystem::path(::testing::TempDir()) / "files_test";
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(CreateDirectories((dir / "a" / "b").string(), 0755));
  ASSERT_FALSE(CreateDirectories((dir / "a" / "b").string(), 0755)) << "existing is fine";
  std::string path = (dir / "a" / "b" / "private.key").string();

  ASSERT_FALSE(ReplaceFile(path, "a much longer earlier content", 0644));
  ASSERT_FALSE(ReplaceFile(path, "short", 0600));
  EXPECT_EQ(*ReadFile(path), "short");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  auto missing = ReadFile((dir / "nothing").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            "open " + (dir / "nothing").string() + ": no such file or directory");

  // A regular file where a directory should be.
  auto blocked = CreateDirectories(path + "/sub", 0755);
  ASSERT_TRUE(blocked);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vantorel::platform
