/*
 * Checks which PEM certificate and key files LoadServerTls accepts. Helpers render OpenSSL keys
 * and self-signed certificates to PEM text; loadPair writes one certificate text and one key text
 * into a temporary directory and loads them from there. The first test runs a table of key forms
 * and broken inputs and compares only success or failure. The second also counts the chain
 * certificates in the resulting context, to show which blocks were dropped.
 */
#include "packages/client/server/tls.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <functional>
#include <string>

#include "packages/client/platform/files.hpp"
#include "packages/client/testing/test_ca.hpp"

namespace vantorel::server {
namespace {

// Runs `write` against a memory BIO and returns what it wrote. `data` points into the BIO's own
// buffer, so the text is copied out before BIO_free.
std::string bioText(const std::function<void(BIO*)>& write) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string text(data, size);
  BIO_free(bio);
  return text;
}

// A self-signed certificate for `key`, in PEM.
std::string selfSigned(EVP_PKEY* key) {
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour ago until a day ahead, so a small clock difference doesn't matter.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  // The name still belongs to `cert`: entries added to it change the certificate directly, and it
  // isn't freed here. The issuer is copied from it, so the entry must be added first.
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  // Ed25519 hashes internally and OpenSSL requires a null digest for it; RSA and EC sign with
  // SHA-256. The signature covers the fields above, so it comes last.
  X509_sign(cert, key, EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256());
  std::string pem = bioText([&](BIO* bio) { PEM_write_bio_X509(bio, cert); });
  X509_free(cert);
  return pem;
}

std::string pkcs8(EVP_PKEY* key) {
  return bioText(
      [&](BIO* bio) { PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

// "RSA PRIVATE KEY" (PKCS #1) or "EC PRIVATE KEY" (SEC 1).
std::string traditional(EVP_PKEY* key) {
  // Called for RSA and EC keys only; the Ed25519 and X25519 cases use pkcs8.
  return bioText([&](BIO* bio) {
    PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
}

// Owns one key of each kind for a whole test; the helpers only borrow them.
struct Keys {
  Keys()
      : rsa(EVP_RSA_gen(2048)),
        ec(EVP_EC_gen("P-256")),
        ed25519(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")),
        x25519(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519")) {}
  ~Keys() {
    for (EVP_PKEY* key : {rsa, ec, ed25519, x25519}) EVP_PKEY_free(key);
  }
  EVP_PKEY* rsa;
  EVP_PKEY* ec;
  EVP_PKEY* ed25519;
  EVP_PKEY* x25519;
};

// `certificate` and `key` written as the agent keeps them in `dir`, then loaded.
errors::Result<std::shared_ptr<boost::asio::ssl::context>> loadPair(const std::string& dir,
                                                                    const std::string& certificate,
                                                                    const std::string& key) {
  // A true result counts as failure. EXPECT is used because ASSERT needs a function returning
  // void.
  EXPECT_FALSE(platform::ReplaceFile(dir + "/cert.crt", certificate, 0600));
  EXPECT_FALSE(platform::ReplaceFile(dir + "/private.key", key, 0600));
  return LoadServerTls(dir + "/cert.crt", dir + "/private.key");
}

TEST(LoadServerTls, AcceptsTheSupportedKeyFormsAndRefusesTheRest) {
  Keys keys;
  vantorel::testing::TestCa ca;
  auto issued = ca.Issue({"localhost"});
  const std::string otherBlock = "-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\n";
  struct Case {
    std::string name;
    std::string certificate;
    std::string key;
    bool loads;
  };
  // X25519 can't sign, so its case borrows the issued certificate; the load already fails when the
  // key's type is checked, before any comparison with the certificate. The mismatched EC key does
  // parse and is refused only against the certificate.
  const Case cases[] = {
      {"PKCS #8 ECDSA with chain", issued.CertificatePem + ca.CertificatePem(),
       issued.PrivateKeyPem, true},
      {"other blocks skipped", "junk\n" + otherBlock + issued.CertificatePem,
       "comment\n" + issued.PrivateKeyPem, true},
      {"PKCS #1 RSA", selfSigned(keys.rsa), traditional(keys.rsa), true},
      {"PKCS #8 RSA", selfSigned(keys.rsa), pkcs8(keys.rsa), true},
      {"SEC 1 EC", selfSigned(keys.ec), traditional(keys.ec), true},
      {"PKCS #8 Ed25519", selfSigned(keys.ed25519), pkcs8(keys.ed25519), true},
      {"mismatched key", issued.CertificatePem, pkcs8(keys.ec), false},
      {"unsupported key type", issued.CertificatePem, pkcs8(keys.x25519), false},
      {"no certificate block", otherBlock, issued.PrivateKeyPem, false},
      {"no PEM data", "not pem", issued.PrivateKeyPem, false},
      {"no key block", issued.CertificatePem, issued.CertificatePem, false},
  };
  vantorel::testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = loadPair(dir.Path(), c.certificate, c.key);
    EXPECT_EQ(loaded.ok(), c.loads) << (loaded.ok() ? "" : loaded.error().Message());
  }
  // The certificate is read first, so the missing file ends the load whatever the last case left
  // in private.key.
  EXPECT_FALSE(LoadServerTls(dir.Path() + "/missing.crt", dir.Path() + "/private.key").ok());
}

// Only the first certificate must parse: it is the one the key must match. A
// later block that is not a certificate after all is left out of the chain,
// and the blocks after it still count.
TEST(LoadServerTls, AMalformedChainBlockIsLeftOutAndTheRestLoads) {
  vantorel::testing::TestCa ca;
  auto issued = ca.Issue({"localhost"});
  // This block is valid base64 and reaches the X.509 parser, which rejects it; the next one fails
  // in PEM decoding and never gets that far.
  const std::string badDer = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  const std::string badBase64 = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
  struct Case {
    std::string name;
    std::string certificate;
    std::string key;
    // The server certificate isn't counted: issued, bad block, CA gives 1.
    int chainLength;  // -1: the load fails
  };
  const Case cases[] = {
      {"bad DER in the chain", issued.CertificatePem + badDer + ca.CertificatePem(),
       issued.PrivateKeyPem, 1},
      {"bad base64 in the chain", issued.CertificatePem + badBase64 + ca.CertificatePem(),
       issued.PrivateKeyPem, 1},
      {"undecodable block before the key", issued.CertificatePem, badBase64 + issued.PrivateKeyPem,
       0},
      {"bad first certificate", badDer + issued.CertificatePem, issued.PrivateKeyPem, -1},
  };
  vantorel::testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = loadPair(dir.Path(), c.certificate, c.key);
    EXPECT_EQ(loaded.ok(), c.chainLength >= 0) << (loaded.ok() ? "" : loaded.error().Message());
    // A failed result has no context to inspect, and a case expected to fail has no length to
    // compare.
    if (!loaded.ok() || c.chainLength < 0) continue;
    // Borrowed from the context, so not freed; it stays null when no chain certificate was added,
    // which counts as 0.
    STACK_OF(X509)* chain = nullptr;
    ASSERT_EQ(SSL_CTX_get0_chain_certs((*loaded)->native_handle(), &chain), 1);
    EXPECT_EQ(chain == nullptr ? 0 : sk_X509_num(chain), c.chainLength);
  }
}

}  // namespace
}  // namespace vantorel::server
