// The Windows side of the platform's file helpers, which the service host and
// the agent's files beside the executable rely on.

#include <gtest/gtest.h>

// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on
#undef ReplaceFile

#include <set>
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

struct Access {
  bool isProtected = false;
  std::set<std::string> allowed;  // "SID MASK" of each allowing ACE
  int otherAces = 0;
};

Access accessOf(const std::string& path) {
  Access access;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  EXPECT_EQ(GetNamedSecurityInfoW(Widen(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  if (descriptor == nullptr) return access;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  access.isProtected = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&header))) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      ++access.otherAces;
      continue;
    }
    auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
    wchar_t* sid = nullptr;
    if (!ConvertSidToStringSidW(&ace->SidStart, &sid)) continue;
    access.allowed.insert(servicehost::Narrow(sid) + " " + std::to_string(ace->Mask));
    LocalFree(sid);
  }
  LocalFree(descriptor);
  return access;
}

std::string currentUserSid() {
  HANDLE token = nullptr;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  EXPECT_TRUE(GetTokenInformation(token, TokenUser, buffer.data(), size, &size));
  CloseHandle(token);
  wchar_t* sid = nullptr;
  EXPECT_TRUE(ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid));
  std::string text = servicehost::Narrow(sid);
  LocalFree(sid);
  return text;
}

bool underWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// Owner-only modes (the API key, the private key) get an access list of their
// own: the user, administrators and LocalSystem, nothing inherited; other
// modes keep what the folder hands down. Replacing a file keeps the rule, also
// over a leftover temporary file that anyone could read. Wine keeps no access
// lists for files: it turns them into Unix permission bits and answers with
// the owner, LocalSystem and, for a file others may read, Everyone; so under
// Wine the test checks that Everyone is left out.
TEST(Win32FilesTest, OwnerOnlyModesGiveAProtectedAccessList) {
  wchar_t temp[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  std::string dir = servicehost::Narrow(std::wstring(temp, n)) + "vantorel acl " +
                    std::to_string(GetCurrentProcessId());
  ASSERT_FALSE(CreateDirectories(dir, 0755));
  std::string secret = JoinPath(dir, "private.key");
  std::string open = JoinPath(dir, "cert.crt");
  ASSERT_FALSE(ReplaceFile(secret + ".tmp", "leftover", 0644));

  const std::string fullControl = std::to_string(FILE_ALL_ACCESS);
  const std::set<std::string> expected = {currentUserSid() + " " + fullControl,
                                          "S-1-5-32-544 " + fullControl, "S-1-5-18 " + fullControl};
  auto allowsEveryone = [](const Access& access) {
    for (const std::string& ace : access.allowed) {
      if (ace.starts_with("S-1-1-0 ")) return true;
    }
    return false;
  };
  for (const char* content : {"first key", "second key"}) {
    ASSERT_FALSE(ReplaceFile(secret, content, 0600));
    EXPECT_EQ(*ReadFile(secret), content);
    Access access = accessOf(secret);
    if (underWine()) {
      EXPECT_TRUE(access.allowed.contains("S-1-5-18 " + fullControl));
      EXPECT_FALSE(allowsEveryone(access));
    } else {
      EXPECT_TRUE(access.isProtected);
      EXPECT_EQ(access.allowed, expected);
      EXPECT_EQ(access.otherAces, 0);
    }
  }
  EXPECT_EQ(GetFileAttributesW(Widen(secret + ".tmp").c_str()), INVALID_FILE_ATTRIBUTES);

  ASSERT_FALSE(ReplaceFile(open, "certificate", 0644));
  Access openAccess = accessOf(open);
  EXPECT_FALSE(openAccess.isProtected);
  if (underWine()) {
    EXPECT_TRUE(allowsEveryone(openAccess));
  }

  DeleteFileW(Widen(secret).c_str());
  DeleteFileW(Widen(open).c_str());
  RemoveDirectoryW(Widen(dir).c_str());
}

}  // namespace
}  // namespace vantorel::platform
