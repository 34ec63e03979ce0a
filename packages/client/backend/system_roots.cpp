#include "packages/client/backend/system_roots.hpp"

#ifdef _WIN32
// The chain parameters' later fields (the download time limit).
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on
// <wincrypt.h> names some of its constants as OpenSSL names its types.
#undef X509_NAME
#undef X509_EXTENSIONS
#undef X509_CERT_PAIR
#undef PKCS7_ISSUER_AND_SERIAL
#undef OCSP_REQUEST
#undef OCSP_RESPONSE
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

#include "packages/client/platform/windows_text.hpp"
#endif

namespace vantorel::backend {

#ifdef _WIN32
namespace {

struct StoreCloser {
  void operator()(void* store) const { CertCloseStore(store, 0); }
};
using Store = std::unique_ptr<void, StoreCloser>;

struct CertificateFree {
  void operator()(const CERT_CONTEXT* cert) const { CertFreeCertificateContext(cert); }
};
using Certificate = std::unique_ptr<const CERT_CONTEXT, CertificateFree>;

struct ChainFree {
  void operator()(const CERT_CHAIN_CONTEXT* chain) const { CertFreeCertificateChain(chain); }
};
using Chain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree>;

struct OpenSslFree {
  void operator()(char* text) const { OPENSSL_free(text); }
};

// Adds one certificate in DER to `store`; the added copy is returned.
Certificate addCertificate(HCERTSTORE store, X509* x509) {
  unsigned char* der = nullptr;
  int length = i2d_X509(x509, &der);
  if (length <= 0) return nullptr;
  PCCERT_CONTEXT added = nullptr;
  BOOL ok =
      CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der,
                                       static_cast<DWORD>(length), CERT_STORE_ADD_ALWAYS, &added);
  OPENSSL_free(der);
  return ok ? Certificate(added) : nullptr;
}

// The OpenSSL error that stands for the system's reason to refuse a chain, or
// 0 where OpenSSL's own error says it better (the chain leads to no trusted
// root: OpenSSL names what was missing as it would without the system).
int openSslErrorFor(DWORD status) {
  switch (status) {
    case static_cast<DWORD>(CERT_E_CN_NO_MATCH):
      return X509_V_ERR_HOSTNAME_MISMATCH;
    case static_cast<DWORD>(CERT_E_EXPIRED):
      return X509_V_ERR_CERT_HAS_EXPIRED;
    case static_cast<DWORD>(CRYPT_E_REVOKED):
      return X509_V_ERR_CERT_REVOKED;
    case static_cast<DWORD>(CERT_E_WRONG_USAGE):
      return X509_V_ERR_INVALID_PURPOSE;
    case static_cast<DWORD>(TRUST_E_CERT_SIGNATURE):
      return X509_V_ERR_CERT_SIGNATURE_FAILURE;
    case static_cast<DWORD>(TRUST_E_EXPLICIT_DISTRUST):
      return X509_V_ERR_CERT_REJECTED;
    case static_cast<DWORD>(TRUST_E_BASIC_CONSTRAINTS):
      return X509_V_ERR_INVALID_CA;
    default:
      return 0;
  }
}

// The OpenSSL error for what the chain engine found wrong with the chain
// itself, or 0 where OpenSSL's own error says it better (the chain leads to no
// trusted root: OpenSSL names what was missing as it would without the
// system). The SSL policy below judges these too; they are checked here as
// well so that no policy implementation can pass a chain the engine refused.
int openSslErrorForChain(DWORD trust) {
  if ((trust & CERT_TRUST_IS_EXPLICIT_DISTRUST) != 0) return X509_V_ERR_CERT_REJECTED;
  if ((trust & CERT_TRUST_IS_REVOKED) != 0) return X509_V_ERR_CERT_REVOKED;
  if ((trust & CERT_TRUST_IS_NOT_SIGNATURE_VALID) != 0) return X509_V_ERR_CERT_SIGNATURE_FAILURE;
  if ((trust & CERT_TRUST_IS_NOT_TIME_VALID) != 0) return X509_V_ERR_CERT_HAS_EXPIRED;
  if ((trust & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) != 0) return X509_V_ERR_INVALID_PURPOSE;
  return 0;
}

constexpr DWORD kUntrustedChain =
    CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_CYCLIC;

// Asks the system's chain engine about the peer's chain in `ctx`. Returns 0
// when the system accepts it, else the OpenSSL error to report (0 is never a
// refusal: X509_V_OK).
int verifyWithSystem(X509_STORE_CTX* ctx, int openSslError) {
  Store peerCertificates(
      CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!peerCertificates) return openSslError;
  Certificate leaf = addCertificate(peerCertificates.get(), X509_STORE_CTX_get0_cert(ctx));
  if (!leaf) return openSslError;
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(ctx);
  for (int i = 0; i < sk_X509_num(sent); ++i) {
    addCertificate(peerCertificates.get(), sk_X509_value(sent, i));
  }

  // The name to check: the one the caller set for OpenSSL's own check, else
  // the server name indication.
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  std::unique_ptr<char, OpenSslFree> ip(X509_VERIFY_PARAM_get1_ip_asc(param));
  std::string host;
  if (const char* name = X509_VERIFY_PARAM_get0_host(param, 0); name != nullptr) {
    host = name;
  } else if (!ip) {
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    const char* sni = ssl != nullptr ? SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name) : nullptr;
    if (sni != nullptr) host = sni;
  }

  LPSTR serverAuth[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA chainPara = {};
  chainPara.cbSize = sizeof chainPara;
  chainPara.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  chainPara.RequestedUsage.Usage.cUsageIdentifier = 1;
  chainPara.RequestedUsage.Usage.rgpszUsageIdentifier = serverAuth;
  // A missing root or intermediate is downloaded while the handshake (and the
  // thread it runs on) waits: each download gets 5 seconds rather than the
  // system's 15.
  chainPara.dwUrlRetrievalTimeout = 5000;
  PCCERT_CHAIN_CONTEXT built = nullptr;
  if (!CertGetCertificateChain(nullptr, leaf.get(), nullptr, peerCertificates.get(), &chainPara, 0,
                               nullptr, &built)) {
    return openSslError;
  }
  Chain chain(built);
  DWORD trust = chain->TrustStatus.dwErrorStatus;
  if (int error = openSslErrorForChain(trust); error != 0) return error;
  if ((trust & kUntrustedChain) != 0) return openSslError;

  std::wstring wideHost = platform::Widen(host);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl = {};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  // An address is matched below by OpenSSL against the addresses the
  // certificate names; the system's SSL policy matches names.
  ssl.pwszServerName = host.empty() ? nullptr : wideHost.data();
  CERT_CHAIN_POLICY_PARA policy = {};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status = {};
  status.cbSize = sizeof status;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status)) {
    return openSslError;
  }
  if (status.dwError != 0) {
    int mapped = openSslErrorFor(status.dwError);
    return mapped != 0 ? mapped : openSslError;
  }
  if (ip && X509_check_ip_asc(X509_STORE_CTX_get0_cert(ctx), ip.get(), 0) != 1) {
    return X509_V_ERR_IP_ADDRESS_MISMATCH;
  }
  return X509_V_OK;
}

int verifyPeer(X509_STORE_CTX* ctx, void*) {
  // OpenSSL's own attempt and the lookups below may queue errors. The outcome
  // travels in ctx's error alone: a non-blocking handshake would take a queued
  // error for its own failure.
  ERR_set_mark();
  if (X509_verify_cert(ctx) == 1) {
    ERR_pop_to_mark();
    return 1;
  }
  int openSslError = X509_STORE_CTX_get_error(ctx);
  // Without a certificate there is nothing to hand on.
  if (X509_STORE_CTX_get0_cert(ctx) == nullptr) {
    ERR_pop_to_mark();
    return 0;
  }
  int error =
      verifyWithSystem(ctx, openSslError != X509_V_OK ? openSslError : X509_V_ERR_UNSPECIFIED);
  X509_STORE_CTX_set_error(ctx, error);
  ERR_pop_to_mark();
  return error == X509_V_OK ? 1 : 0;
}

}  // namespace

void VerifyWithSystemTrust(SSL_CTX* ctx) {
  SSL_CTX_set_cert_verify_callback(ctx, verifyPeer, nullptr);
}

void IgnoreOpenSslConfigurationFiles() {
  // Without exit handler, as the server's event loops need it (they may
  // still free TLS state while the process ends).
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, nullptr);
}
#else
void VerifyWithSystemTrust(SSL_CTX*) {}

void IgnoreOpenSslConfigurationFiles() {}
#endif

}  // namespace vantorel::backend
