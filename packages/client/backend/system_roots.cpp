#include "packages/client/backend/system_roots.hpp"

#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on
#include <openssl/x509.h>

#include <cstring>
#include <vector>
#endif

namespace vantorel::backend {

#ifdef _WIN32
namespace {

// A root may sign server certificates unless its key usage leaves out
// certificate signing or its (extended) usages leave out server authentication.
bool issuesServerCertificates(PCCERT_CONTEXT cert) {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  if (CompareFileTime(&cert->pCertInfo->NotBefore, &now) > 0 ||
      CompareFileTime(&now, &cert->pCertInfo->NotAfter) > 0) {
    return false;
  }
  BYTE keyUsage[2] = {};
  if (CertGetIntendedKeyUsage(cert->dwCertEncodingType, cert->pCertInfo, keyUsage,
                              sizeof keyUsage)) {
    if ((keyUsage[0] & CERT_KEY_CERT_SIGN_KEY_USAGE) == 0) return false;
  }
  DWORD size = 0;
  if (!CertGetEnhancedKeyUsage(cert, 0, nullptr, &size)) return false;
  std::vector<unsigned char> buffer(size);
  auto* usage = reinterpret_cast<CERT_ENHKEY_USAGE*>(buffer.data());
  if (!CertGetEnhancedKeyUsage(cert, 0, usage, &size)) return false;
  // No identifiers: good for every use when the reason is "not found", else for none.
  if (usage->cUsageIdentifier == 0) {
    return static_cast<HRESULT>(GetLastError()) == CRYPT_E_NOT_FOUND;
  }
  for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
    if (std::strcmp(usage->rgpszUsageIdentifier[i], szOID_PKIX_KP_SERVER_AUTH) == 0) return true;
  }
  return false;
}

}  // namespace

int AddSystemRootCertificates(SSL_CTX* ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr || roots == nullptr) return 0;
  int added = 0;
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(roots, cert)) != nullptr) {
    if (!issuesServerCertificates(cert)) continue;
    const unsigned char* der = cert->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x509 == nullptr) continue;
    // A duplicate (the same root also in SSL_CERT_FILE) is refused and harmless.
    if (X509_STORE_add_cert(store, x509) == 1) ++added;
    X509_free(x509);
  }
  CertCloseStore(roots, 0);
  return added;
}
#else
int AddSystemRootCertificates(SSL_CTX*) { return 0; }
#endif

}  // namespace vantorel::backend
