#include "tools/dev-controller/certificate_authority.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "packages/client/testing/certificate_signing.hpp"

namespace vantorel::devtools {
namespace {

template <auto Free>
struct OpenSslFree {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, OpenSslFree<X509_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSslFree<BIO_free_all>>;

constexpr long kDay = 24 * 3600;

// The failed step and OpenSSL's reason for it. Clears OpenSSL's error queue
// so that later failures report their own reason.
errors::Error openSslError(std::string_view step) {
  std::string message(step);
  if (unsigned long code = ERR_peek_last_error(); code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    message += ": ";
    message += reason;
  }
  ERR_clear_error();
  return errors::Error(message);
}

BioPtr memoryBio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

errors::Result<std::string> certificateToPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return openSslError("writing certificate");
  return bioText(bio.get());
}

errors::Result<std::string> keyToPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // PEM_write_bio_PrivateKey writes PKCS #8 ("BEGIN PRIVATE KEY").
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return openSslError("writing private key");
  }
  return bioText(bio.get());
}

CertPtr certificateFromPem(std::string_view pem) {
  BioPtr bio = memoryBio(pem);
  return CertPtr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

KeyPtr keyFromPem(std::string_view pem) {
  BioPtr bio = memoryBio(pem);
  return KeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

bool isIpAddress(const std::string& name) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, name.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

bool addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, OpenSslFree<X509_EXTENSION_free>> ext(
      X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

bool setRandomSerial(X509* cert) {
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return false;
  serial[0] &= 0x7f;  // keep it positive
  std::unique_ptr<BIGNUM, OpenSslFree<BN_free>> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  return bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

// An unsigned certificate for `key` named `commonName`, valid from an hour ago
// for `days`; a null `issuer` makes it self-issued.
CertPtr newCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer, long days) {
  CertPtr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 || !setRandomSerial(cert.get()) ||
      !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * kDay)) {
    return nullptr;
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  auto text = [](const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.c_str());
  };
  if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, text("Vantorel development"), -1, -1,
                                 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, text(commonName), -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name) != 1 ||
      X509_set_pubkey(cert.get(), key) != 1) {
    return nullptr;
  }
  return cert;
}

}  // namespace

struct CertificateAuthority::State {
  KeyPtr key;
  CertPtr cert;
  std::string certificatePem;
  std::string privateKeyPem;
};

CertificateAuthority::CertificateAuthority(std::shared_ptr<const State> state)
    : state_(std::move(state)) {}

errors::Result<CertificateAuthority> CertificateAuthority::Generate() {
  auto state = std::make_shared<State>();
  state->key.reset(EVP_EC_gen("P-256"));
  if (!state->key) return openSslError("generating the authority's key");
  state->cert = newCertificate(state->key.get(), "Vantorel development CA", nullptr, 3650);
  X509* cert = state->cert.get();
  if (!cert || !addExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE") ||
      !addExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature") ||
      !addExtension(cert, cert, NID_subject_key_identifier, "hash") ||
      !vantorel::testing::SignCertificate(cert, state->key.get())) {
    return openSslError("making the authority's certificate");
  }
  auto certificatePem = certificateToPem(cert);
  if (!certificatePem.ok()) return certificatePem.error();
  auto privateKeyPem = keyToPem(state->key.get());
  if (!privateKeyPem.ok()) return privateKeyPem.error();
  state->certificatePem = std::move(*certificatePem);
  state->privateKeyPem = std::move(*privateKeyPem);
  return CertificateAuthority(std::move(state));
}

errors::Result<CertificateAuthority> CertificateAuthority::FromPem(std::string_view certificatePem,
                                                                   std::string_view privateKeyPem) {
  auto state = std::make_shared<State>();
  state->cert = certificateFromPem(certificatePem);
  if (!state->cert) return openSslError("reading the authority's certificate");
  state->key = keyFromPem(privateKeyPem);
  if (!state->key) return openSslError("reading the authority's key");
  if (X509_check_private_key(state->cert.get(), state->key.get()) != 1) {
    return openSslError("the authority's key does not match its certificate");
  }
  state->certificatePem = std::string(certificatePem);
  state->privateKeyPem = std::string(privateKeyPem);
  return CertificateAuthority(std::move(state));
}

const std::string& CertificateAuthority::CertificatePem() const { return state_->certificatePem; }

const std::string& CertificateAuthority::PrivateKeyPem() const { return state_->privateKeyPem; }

errors::Result<IssuedCertificate> CertificateAuthority::Issue(
    const std::vector<std::string>& names) const {
  if (names.empty()) return errors::Error("issuing a certificate: no names given");
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return openSslError("generating a key");
  X509* issuer = state_->cert.get();
  CertPtr cert = newCertificate(key.get(), names.front(), issuer, 365);
  std::string alternativeNames;
  for (const std::string& name : names) {
    if (!alternativeNames.empty()) alternativeNames += ',';
    alternativeNames += (isIpAddress(name) ? "IP:" : "DNS:") + name;
  }
  if (!cert || !addExtension(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE") ||
      !addExtension(cert.get(), issuer, NID_key_usage, "critical,digitalSignature") ||
      !addExtension(cert.get(), issuer, NID_ext_key_usage, "serverAuth") ||
      !addExtension(cert.get(), issuer, NID_subject_key_identifier, "hash") ||
      !addExtension(cert.get(), issuer, NID_authority_key_identifier, "keyid:always") ||
      !addExtension(cert.get(), issuer, NID_subject_alt_name, alternativeNames) ||
      !vantorel::testing::SignCertificate(cert.get(), state_->key.get())) {
    return openSslError("issuing a certificate for " + names.front());
  }
  auto certificatePem = certificateToPem(cert.get());
  if (!certificatePem.ok()) return certificatePem.error();
  auto privateKeyPem = keyToPem(key.get());
  if (!privateKeyPem.ok()) return privateKeyPem.error();
  return IssuedCertificate{std::move(*certificatePem), std::move(*privateKeyPem)};
}

bool CertificateAuthority::Vouches(const IssuedCertificate& issued) const {
  CertPtr cert = certificateFromPem(issued.CertificatePem);
  KeyPtr key = keyFromPem(issued.PrivateKeyPem);
  bool valid = cert && key && X509_verify(cert.get(), X509_get0_pubkey(state_->cert.get())) == 1 &&
               X509_cmp_current_time(X509_get0_notBefore(cert.get())) < 0 &&
               X509_cmp_current_time(X509_get0_notAfter(cert.get())) > 0 &&
               X509_check_private_key(cert.get(), key.get()) == 1;
  ERR_clear_error();
  return valid;
}

}  // namespace vantorel::devtools
