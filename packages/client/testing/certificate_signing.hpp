#pragma once

// Signing of the certificates that the tests and the development controller
// make. Header-only, so that the development controller (a tool, not a test)
// can use it without the test libraries.

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace vantorel::testing {

// Signs `cert` with `key` and SHA-256; false when signing fails. An ECDSA
// signature is made again (with a fresh nonce) until both of its integers are
// as long as the curve's order: Wine's certificate engine, which the Windows
// tests and end-to-end checks run on, rejects a signature whose r or s is
// shorter (about one in 128), while Windows and OpenSSL accept it.
inline bool SignCertificate(X509* cert, EVP_PKEY* key) {
  const int fullLength = (EVP_PKEY_get_bits(key) + 7) / 8;
  for (int attempt = 0; attempt < 64; ++attempt) {
    if (X509_sign(cert, key, EVP_sha256()) <= 0) return false;
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return true;
    const ASN1_BIT_STRING* signature = nullptr;
    X509_get0_signature(&signature, nullptr, cert);
    const unsigned char* der = ASN1_STRING_get0_data(signature);
    ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &der, ASN1_STRING_length(signature));
    if (parsed == nullptr) return false;
    bool full = BN_num_bytes(ECDSA_SIG_get0_r(parsed)) == fullLength &&
                BN_num_bytes(ECDSA_SIG_get0_s(parsed)) == fullLength;
    ECDSA_SIG_free(parsed);
    if (full) return true;
  }
  return false;
}

}  // namespace vantorel::testing
