/*
 * Runs Install and Remove against the real service control manager and registry, then reads the
 * result back with direct Win32 calls. It therefore needs rights to create services and to write
 * below HKEY_LOCAL_MACHINE. All fixture tests share one service name and clean it up before and
 * after, so two of them must not run at the same time.
 */
#include <gtest/gtest.h>

// clang-format off
#include <windows.h>
// clang-format on
#undef CreateService
#undef OpenService

#include <optional>
#include <string>
#include <vector>

#include "packages/client/platform/files.hpp"
#include "packages/windows-client/install/install.hpp"
#include "packages/windows-client/servicehost/win32_service_host.hpp"

namespace vantorel::install {
namespace {

using servicehost::Narrow;
using servicehost::Widen;
using servicehost::WinError;

constexpr const char* kName = "VantorelProxyInstallTest";
// Each event source is a subkey of this key, named after the source.
constexpr const wchar_t* kEventLogKey =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";

struct ServiceSettings {
  DWORD type = 0;
  DWORD startType = 0;
  DWORD errorControl = 0;
  std::string commandLine;
  std::string displayName;
  std::string description;
};

// The service's settings as the manager stores them; nothing when it does
// not exist.
std::optional<ServiceSettings> QueryService(const std::string& name) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return std::nullopt;
  SC_HANDLE service = OpenServiceW(manager, Widen(name).c_str(), SERVICE_QUERY_CONFIG);
  if (service == nullptr) {
    CloseServiceHandle(manager);
    return std::nullopt;
  }
  ServiceSettings settings;
  DWORD needed = 0;
  // The first call has no buffer and is expected to fail; it only reports the size. The structure
  // and the strings it points to share that one buffer, so the strings are converted while it is
  // alive.
  QueryServiceConfigW(service, nullptr, 0, &needed);
  std::vector<BYTE> buffer(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (QueryServiceConfigW(service, config, needed, &needed)) {
    settings.type = config->dwServiceType;
    settings.startType = config->dwStartType;
    settings.errorControl = config->dwErrorControl;
    settings.commandLine = Narrow(config->lpBinaryPathName ? config->lpBinaryPathName : L"");
    settings.displayName = Narrow(config->lpDisplayName ? config->lpDisplayName : L"");
  }
  needed = 0;
  QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &needed);
  // The extra room guarantees space for the structure itself even if the size query left needed at
  // 0.
  std::vector<BYTE> descriptionBuffer(needed + sizeof(SERVICE_DESCRIPTIONW));
  auto* description = reinterpret_cast<SERVICE_DESCRIPTIONW*>(descriptionBuffer.data());
  if (QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, descriptionBuffer.data(),
                           static_cast<DWORD>(descriptionBuffer.size()), &needed) &&
      description->lpDescription != nullptr) {
    settings.description = Narrow(description->lpDescription);
  }
  // An open handle would keep a service that is marked for deletion in the manager's database, and
  // later checks would still find it.
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return settings;
}

std::wstring SourceKey(const std::string& name) {
  return std::wstring(kEventLogKey) + L"\\" + Widen(name);
}

bool SourceKeyExists(const std::string& name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, SourceKey(name).c_str(), 0, KEY_READ, &key) != 0) {
    return false;
  }
  RegCloseKey(key);
  return true;
}

struct RegistryValue {
  DWORD type = 0;
  std::vector<BYTE> data;
};

std::optional<RegistryValue> ReadValue(const std::string& name, const wchar_t* value) {
  RegistryValue out;
  DWORD size = 0;
  // RRF_NOEXPAND returns the text as stored, so %SystemRoot% is not replaced by a path. This first
  // call asks only for the size.
  if (RegGetValueW(HKEY_LOCAL_MACHINE, SourceKey(name).c_str(), value, RRF_RT_ANY | RRF_NOEXPAND,
                   &out.type, nullptr, &size) != 0) {
    return std::nullopt;
  }
  out.data.resize(size);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, SourceKey(name).c_str(), value, RRF_RT_ANY | RRF_NOEXPAND,
                   &out.type, out.data.data(), &size) != 0) {
    return std::nullopt;
  }
  // The second call sets size to the bytes it really wrote, which can be fewer than the first call
  // announced.
  out.data.resize(size);
  return out;
}

// Gives the value in memory order, so 7 becomes 07 00 00 00 on Windows.
std::vector<BYTE> DwordBytes(DWORD value) {
  const auto* p = reinterpret_cast<const BYTE*>(&value);
  return {p, p + sizeof value};
}

// Counts the terminating zero, which the registry stores with a string: L"ab" gives 3 characters
// of 2 bytes, 6 bytes in all.
std::vector<BYTE> WideBytesWithZero(const std::wstring& text) {
  const auto* p = reinterpret_cast<const BYTE*>(text.c_str());
  return {p, p + (text.size() + 1) * sizeof(wchar_t)};
}

void CreateSourceKey(const std::string& name) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, SourceKey(name).c_str(), 0, nullptr, 0, KEY_WRITE,
                            nullptr, &key, nullptr),
            0);
  RegCloseKey(key);
}

// Each test starts and ends without the service and its event source.
class Win32InstallTest : public ::testing::Test {
 protected:
  // The constructor cleans up as well, since a run that was cut short may have left the service or
  // its key behind.
  Win32InstallTest() { cleanUp(); }
  ~Win32InstallTest() override {
    cleanUp();
    platform::SetExecutablePathForTesting("");
  }

  static void cleanUp() {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager != nullptr) {
      // Asks only for the right to delete. A service that does not exist gives a null handle and
      // is skipped.
      SC_HANDLE service = OpenServiceW(manager, Widen(kName).c_str(), DELETE);
      if (service != nullptr) {
        DeleteService(service);
        CloseServiceHandle(service);
      }
      CloseServiceHandle(manager);
    }
    // The result is ignored because the key is normally gone already.
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, SourceKey(kName).c_str());
  }

  servicehost::Win32ServiceHost host_;
};

TEST_F(Win32InstallTest, RegistersAnAutomaticServiceAndItsEventSource) {
  auto self = platform::ExecutablePath();
  ASSERT_TRUE(self.ok());
  struct Case {
    std::string executable;  // empty: the test program's own path
    std::string commandLine;
  };
  // The expected command line is the path followed by " run". Only the path with spaces is put in
  // quotes, as Windows would otherwise split it at the first space.
  const Case cases[] = {
      {"", *self + " run"},
      {"C:\\agent\\windows-client.exe", "C:\\agent\\windows-client.exe run"},
      {"C:\\Program Files\\Vantorel\\windows-client.exe",
       "\"C:\\Program Files\\Vantorel\\windows-client.exe\" run"},
  };
  // The first case expects the test program's own path without quotes, which holds only if that
  // path has no space.
  ASSERT_EQ(self->find(' '), std::string::npos) << "the build directory holds a space";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.commandLine);
    // An empty string selects the real path again, so the first case uses the running test
    // program.
    platform::SetExecutablePathForTesting(c.executable);
    auto installed = Install({kName, "Vantorel Proxy Service"}, host_);
    ASSERT_FALSE(installed) << installed.Message();

    auto settings = QueryService(kName);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->displayName, "Vantorel Proxy Service");
    EXPECT_EQ(settings->type, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(settings->startType, static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_EQ(settings->errorControl, 0u);
    EXPECT_EQ(settings->commandLine, c.commandLine);
    EXPECT_EQ(settings->description, "");

    auto custom = ReadValue(kName, L"CustomSource");
    auto file = ReadValue(kName, L"EventMessageFile");
    auto types = ReadValue(kName, L"TypesSupported");
    ASSERT_TRUE(custom && file && types);
    EXPECT_EQ(custom->type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(custom->data, DwordBytes(1));
    EXPECT_EQ(file->type, static_cast<DWORD>(REG_EXPAND_SZ));
    // Compared as raw bytes, including the terminator and the unexpanded %SystemRoot%.
    EXPECT_EQ(file->data, WideBytesWithZero(L"%SystemRoot%\\System32\\EventCreate.exe"));
    EXPECT_EQ(types->type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(types->data, DwordBytes(7));

    // Removing the service inside the loop lets the next case install under the same name, and
    // checks that both the service and its key go away.
    ASSERT_FALSE(Remove(kName, host_));
    EXPECT_FALSE(QueryService(kName));
    EXPECT_FALSE(SourceKeyExists(kName));
  }
}

TEST_F(Win32InstallTest, ASecondInstallFailsAndLeavesTheFirst) {
  ASSERT_FALSE(Install({kName, "First"}, host_));
  auto err = Install({kName, "Second"}, host_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), std::string("service ") + kName + " already exists");
  auto settings = QueryService(kName);
  ASSERT_TRUE(settings);
  // The display name tells the two attempts apart: "First" shows that the failed install did not
  // change the stored settings.
  EXPECT_EQ(settings->displayName, "First");
  EXPECT_TRUE(SourceKeyExists(kName));
}

TEST_F(Win32InstallTest, ALeftoverEventSourceKeyFailsAndDeletesTheServiceAgain) {
  // The key is made in advance without values, so installing the service succeeds and the event
  // source step is the one that fails.
  CreateSourceKey(kName);
  auto err = Install({kName, "Vantorel Proxy Service"}, host_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), std::string("failed to install event source: SYSTEM\\CurrentControlSet\\"
                                       "Services\\EventLog\\Application\\") +
                               kName + " registry key already exists");
  ASSERT_NE(err.Cause(), nullptr);
  // The service had been created before the key was found, so its absence shows that Install took
  // it back.
  EXPECT_FALSE(QueryService(kName));
  // Nothing was written into the key that was there.
  EXPECT_FALSE(ReadValue(kName, L"CustomSource"));
}

TEST_F(Win32InstallTest, RemoveReportsTheSystemsMessageForWhatIsMissing) {
  auto missingService = Remove(kName, host_);
  ASSERT_TRUE(missingService);
  // The expected text is built with WinError because the system words the message in its own
  // language.
  EXPECT_EQ(missingService.Message(),
            "failed to open service: " + WinError(ERROR_SERVICE_DOES_NOT_EXIST).Message());
  ASSERT_NE(missingService.Cause(), nullptr);

  ASSERT_FALSE(Install({kName, "Vantorel Proxy Service"}, host_));
  // Deleting the key by hand leaves a service without an event source, so Remove gets past the
  // service and fails at its second step.
  ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, SourceKey(kName).c_str()), 0);
  auto missingKey = Remove(kName, host_);
  ASSERT_TRUE(missingKey);
  EXPECT_EQ(missingKey.Message(),
            "failed to remove event source: " + WinError(ERROR_FILE_NOT_FOUND).Message());
  EXPECT_FALSE(QueryService(kName)) << "the service is deleted all the same";
}

TEST_F(Win32InstallTest, EventSourceNamesThatAreNotOneKeyAreRefused) {
  // Appended to the parent key, an empty name would mean the Application key itself, and a name
  // with a backslash a key two levels down. Removal has to refuse them too.
  for (const std::string source : {"", "a\\b"}) {
    auto err = host_.InstallEventSource(source, "x", true, 7);
    ASSERT_TRUE(err) << source;
    EXPECT_EQ(err.Message(), "invalid event source name \"" + source + "\"");
    EXPECT_TRUE(host_.RemoveEventSource(source)) << source;
  }
}

}  // namespace
}  // namespace vantorel::install
