// A helper for the end-to-end run of windows-client.exe under Wine: it does
// and reads the Windows-side things the test script cannot do with the
// system's own tools.
//
//   win32_e2e_tool trust-root FILE.pem    adds the certificate to the machine's ROOT store
//   win32_e2e_tool service-status NAME    prints "state=N exit_code=N service_exit_code=N"
//   win32_e2e_tool file-access PATH       prints "protected=0|1" and one line per ACE:
//                                         "allow SID MASK" (SID as text, MASK in hex)
//
// Exit status 0 on success, 1 with a message on standard error otherwise.
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <wincrypt.h>
// clang-format on

#include <cstdio>
#include <string>
#include <vector>

#include "packages/client/platform/files.hpp"
#include "packages/windows-client/servicehost/win32_service_host.hpp"

namespace {

using vantorel::servicehost::Narrow;
using vantorel::servicehost::Widen;
using vantorel::servicehost::WinError;

int fail(const std::string& what, DWORD code) {
  std::fprintf(stderr, "win32_e2e_tool: %s: %s\n", what.c_str(), WinError(code).Message().c_str());
  return 1;
}

int trustRoot(const std::string& path) {
  auto pem = vantorel::platform::ReadFile(path);
  if (!pem.ok()) {
    std::fprintf(stderr, "win32_e2e_tool: %s\n", pem.error().Message().c_str());
    return 1;
  }
  DWORD size = 0;
  if (!CryptStringToBinaryA(pem->data(), static_cast<DWORD>(pem->size()), CRYPT_STRING_BASE64HEADER,
                            nullptr, &size, nullptr, nullptr)) {
    return fail("CryptStringToBinaryA " + path, GetLastError());
  }
  std::vector<BYTE> der(size);
  if (!CryptStringToBinaryA(pem->data(), static_cast<DWORD>(pem->size()), CRYPT_STRING_BASE64HEADER,
                            der.data(), &size, nullptr, nullptr)) {
    return fail("CryptStringToBinaryA " + path, GetLastError());
  }
  HCERTSTORE store =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
  if (store == nullptr) return fail("CertOpenStore ROOT", GetLastError());
  BOOL added = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                                CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  DWORD code = GetLastError();
  CertCloseStore(store, 0);
  if (!added) return fail("CertAddEncodedCertificateToStore", code);
  return 0;
}

int serviceStatus(const std::string& name) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return fail("OpenSCManagerW", GetLastError());
  SC_HANDLE service = OpenServiceW(manager, Widen(name).c_str(), SERVICE_QUERY_STATUS);
  if (service == nullptr) {
    DWORD code = GetLastError();
    CloseServiceHandle(manager);
    return fail("OpenServiceW " + name, code);
  }
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  BOOL ok = QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                 sizeof status, &needed);
  DWORD code = GetLastError();
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  if (!ok) return fail("QueryServiceStatusEx " + name, code);
  std::printf("state=%lu exit_code=%lu service_exit_code=%lu\n", status.dwCurrentState,
              status.dwWin32ExitCode, status.dwServiceSpecificExitCode);
  return 0;
}

int fileAccess(const std::string& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD code = GetNamedSecurityInfoW(Widen(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                     nullptr, nullptr, &dacl, nullptr, &descriptor);
  if (code != ERROR_SUCCESS) return fail("GetNamedSecurityInfoW " + path, code);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  std::printf("protected=%d\n", (control & SE_DACL_PROTECTED) != 0 ? 1 : 0);
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&header))) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      std::printf("other-ace type=%u\n", header->AceType);
      continue;
    }
    auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
    wchar_t* sid = nullptr;
    if (!ConvertSidToStringSidW(&ace->SidStart, &sid)) continue;
    std::printf("allow %s %lx\n", Narrow(sid).c_str(), ace->Mask);
    LocalFree(sid);
  }
  LocalFree(descriptor);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  if (argc == 3 && command == "trust-root") return trustRoot(argv[2]);
  if (argc == 3 && command == "service-status") return serviceStatus(argv[2]);
  if (argc == 3 && command == "file-access") return fileAccess(argv[2]);
  std::fprintf(stderr,
               "usage: win32_e2e_tool trust-root FILE.pem | service-status NAME | "
               "file-access PATH\n");
  return 1;
}
