// The Windows side of the platform's file helpers, which the service host and
// the agent's files beside the executable rely on.

#include <gtest/gtest.h>

// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on
#undef ReplaceFile
#include <io.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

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

std::string freshTempDir(const std::string& name) {
  wchar_t temp[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  return servicehost::Narrow(std::wstring(temp, n)) + name + " " +
         std::to_string(GetCurrentProcessId());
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

// The parts of a directory's security descriptor in SDDL.
std::string sddlOf(const std::string& path, SECURITY_INFORMATION parts) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  EXPECT_EQ(GetNamedSecurityInfoW(Widen(path).c_str(), SE_FILE_OBJECT, parts, nullptr, nullptr,
                                  nullptr, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  wchar_t* text = nullptr;
  EXPECT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                                   parts, &text, nullptr));
  std::string sddl = text != nullptr ? servicehost::Narrow(text) : "";
  LocalFree(text);
  LocalFree(descriptor);
  return sddl;
}

// The agent's directories get a protected access list of their own, and a
// directory someone else made (and owns) is refused rather than trusted.
// Wine keeps no access lists or owners for directories: it answers from the
// Unix permission bits it made of the list (the owner and LocalSystem, and
// Everyone where others may read), and every owner is the Wine user. So under
// Wine the test checks that the list reached Wine (no Everyone, which a
// directory made without it gets) and the owner rule on its own.
TEST(Win32FilesTest, AgentDirectoriesGetTheirOwnAccessListAndAForeignOwnerIsRefused) {
  std::string dir = freshTempDir("vantorel dirs");
  std::string certificates = JoinPath(JoinPath(dir, "agent"), "vantorel_proxy_certificates");
  ASSERT_FALSE(CreateDirectories(certificates, 0755));
  const std::string expected =
      "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + currentUserSid() + ")(A;OICI;FR;;;BU)";
  for (const std::string& created : {JoinPath(dir, "agent"), certificates}) {
    std::string sddl = sddlOf(created, DACL_SECURITY_INFORMATION);
    if (underWine()) {
      EXPECT_EQ(sddl.find(";;;WD)"), std::string::npos) << created << " " << sddl;
    } else {
      EXPECT_EQ(sddl, expected) << created;
    }
  }
  std::string plain = JoinPath(dir, "plain");
  ASSERT_TRUE(CreateDirectoryW(Widen(plain).c_str(), nullptr));
  if (underWine()) {
    EXPECT_NE(sddlOf(plain, DACL_SECURITY_INFORMATION).find(";;;WD)"), std::string::npos);
  }
  // Its own directory, and one it did not make but owns, are used.
  ASSERT_FALSE(CreateDirectories(certificates, 0755));
  ASSERT_FALSE(CreateDirectories(plain, 0755));

  struct Case {
    std::string owner;
    bool accepted;
  } cases[] = {
      {"S-1-5-18", true},      // LocalSystem
      {"S-1-5-32-544", true},  // Administrators
      {currentUserSid(), true},
      {"S-1-5-32-545", false},  // Users
      {"S-1-5-21-1-2-3-1001", false},
  };
  for (const Case& c : cases) {
    auto err = CheckDirectoryOwner(certificates, c.owner);
    EXPECT_EQ(!err, c.accepted) << c.owner;
    if (!c.accepted) {
      EXPECT_EQ(err.Message(), "mkdir " + certificates + ": the directory is owned by " + c.owner +
                                   ", not by SYSTEM, the Administrators or the agent's account");
    }
  }

  RemoveDirectoryW(Widen(plain).c_str());
  RemoveDirectoryW(Widen(certificates).c_str());
  RemoveDirectoryW(Widen(JoinPath(dir, "agent")).c_str());
  RemoveDirectoryW(Widen(dir).c_str());
}

// The executable's path as launched may differ from the one a service's
// account reaches: letters in another case, a symbolic link on the way (or,
// on Windows, a substituted or mapped drive). The resolved path is the file's
// own, in the file system's spelling.
TEST(Win32FilesTest, FinalPathResolvesTheSpellingAndSymbolicLinks) {
  std::string dir = freshTempDir("vantorel final");
  std::string real = JoinPath(dir, "Real");
  ASSERT_FALSE(CreateDirectories(real, 0755));
  std::string file = JoinPath(real, "windows-client.exe");
  ASSERT_FALSE(ReplaceFile(file, "x", 0644));

  EXPECT_EQ(FinalPath(file), file);
  std::string shouted = JoinPath(JoinPath(dir, "REAL"), "WINDOWS-CLIENT.EXE");
  EXPECT_EQ(FinalPath(shouted), file);
  std::string missing = JoinPath(real, "missing.exe");
  EXPECT_EQ(FinalPath(missing), missing) << "a path that does not resolve is given back";

  std::string link = JoinPath(dir, "link");
  if (CreateSymbolicLinkW(
          Widen(link).c_str(), Widen(real).c_str(),
          SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    std::string through = JoinPath(link, "windows-client.exe");
    // Wine gives a path through a link back as it is; Windows gives the target's.
    EXPECT_EQ(FinalPath(through), underWine() ? through : file);
    RemoveDirectoryW(Widen(link).c_str());
  }
  DeleteFileW(Widen(file).c_str());
  RemoveDirectoryW(Widen(real).c_str());
  RemoveDirectoryW(Widen(dir).c_str());
}

// Another process that holds the file open without delete sharing (as the C
// runtime's own open does) makes Windows refuse a replacement for as long as
// it does; the agent's own readers share deletion and never do.
TEST(Win32FilesTest, ReplacingAFileThatIsHeldOpenWaitsForItBoundedly) {
  std::string dir = freshTempDir("vantorel held");
  ASSERT_FALSE(CreateDirectories(dir, 0755));
  std::string path = JoinPath(dir, "remote.config.json");
  ASSERT_FALSE(ReplaceFile(path, "old", 0644));

  // The agent's reader shares deletion: the file can be renamed (or, by a
  // POSIX rename, replaced) under it, and it goes on reading what it opened.
  auto reader = OpenForReading(path);
  ASSERT_TRUE(reader.ok()) << reader.error().Message();
  std::string moved = path + ".moved";
  ASSERT_TRUE(MoveFileExW(Widen(path).c_str(), Widen(moved).c_str(), 0)) << GetLastError();
  char buffer[8] = {};
  EXPECT_EQ(_read(*reader, buffer, sizeof buffer), 3);
  EXPECT_EQ(std::string(buffer), "old");
  _close(*reader);
  ASSERT_TRUE(MoveFileExW(Widen(moved).c_str(), Widen(path).c_str(), 0)) << GetLastError();
  std::vector<std::chrono::milliseconds> pauses;

  auto holdOpen = [&] {
    return CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  // Held for two retries, then let go.
  HANDLE held = holdOpen();
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  pauses.clear();
  SetRetryPauseForTesting([&](std::chrono::milliseconds pause) {
    pauses.push_back(pause);
    if (pauses.size() == 2) CloseHandle(held);
  });
  ASSERT_FALSE(ReplaceFile(path, "newer", 0644));
  EXPECT_EQ(pauses.size(), 2u);
  EXPECT_EQ(*ReadFile(path), "newer");

  // Held throughout: the retries end after about five seconds, and the file
  // keeps its content with no temporary file left.
  held = holdOpen();
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  pauses.clear();
  SetRetryPauseForTesting([&](std::chrono::milliseconds pause) { pauses.push_back(pause); });
  auto err = ReplaceFile(path, "lost", 0644);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("rename " + path + ".tmp " + path + ": ", 0), 0u) << err.Message();
  std::chrono::milliseconds waited{0};
  for (auto pause : pauses) waited += pause;
  EXPECT_GE(waited, std::chrono::milliseconds(4000));
  EXPECT_LE(waited, std::chrono::milliseconds(6000));
  std::string staged = JoinPath(dir, "staged");
  ASSERT_FALSE(ReplaceFile(staged, "staged", 0644));
  EXPECT_TRUE(RenameFile(staged, path)) << "the rename of a staged file retries alike";
  CloseHandle(held);
  SetRetryPauseForTesting(nullptr);
  EXPECT_EQ(*ReadFile(path), "newer");
  EXPECT_EQ(GetFileAttributesW(Widen(path + ".tmp").c_str()), INVALID_FILE_ATTRIBUTES);
  ASSERT_FALSE(RenameFile(staged, path));
  EXPECT_EQ(*ReadFile(path), "staged");

  DeleteFileW(Widen(path).c_str());
  RemoveDirectoryW(Widen(dir).c_str());
}

}  // namespace
}  // namespace vantorel::platform
