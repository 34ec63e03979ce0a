// Peer verification through the system's chain engine. Adds the test
// authority to the machine's ROOT (and Disallowed) store while it runs, so it
// is for Wine or a Windows test machine only.
#include <gtest/gtest.h>
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "packages/client/backend/system_roots.hpp"
#include "packages/client/pkg/api/http.hpp"
#include "packages/client/testing/test_ca.hpp"

namespace vantorel::backend {
namespace {

using testing::HttpsTestServer;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TestCa;
using testing::TestRequest;
using testing::TestResponse;

std::vector<unsigned char> derOf(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> x509(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!x509) throw std::runtime_error("bad certificate");
  unsigned char* der = nullptr;
  int length = i2d_X509(x509.get(), &der);
  std::vector<unsigned char> out(der, der + length);
  OPENSSL_free(der);
  return out;
}

// The certificate in one of the machine's system stores for its scope. The
// store is closed after each change: a registry-backed store writes its
// changes when it is closed, and other handles see them only then.
class ScopedSystemCertificate {
 public:
  ScopedSystemCertificate(const wchar_t* storeName, const std::string& pem)
      : storeName_(storeName), der_(derOf(pem)) {
    HCERTSTORE store = open();
    BOOL added =
        CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der_.data(), DWORD(der_.size()),
                                         CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    CertCloseStore(store, 0);
    if (!added) throw std::runtime_error("cannot add to the system store");
  }
  ~ScopedSystemCertificate() {
    HCERTSTORE store = open();
    PCCERT_CONTEXT cert =
        CertCreateCertificateContext(X509_ASN_ENCODING, der_.data(), DWORD(der_.size()));
    PCCERT_CONTEXT found =
        CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, nullptr);
    if (found != nullptr) CertDeleteCertificateFromStore(found);
    CertFreeCertificateContext(cert);
    CertCloseStore(store, 0);
  }
  ScopedSystemCertificate(const ScopedSystemCertificate&) = delete;
  ScopedSystemCertificate& operator=(const ScopedSystemCertificate&) = delete;

 private:
  HCERTSTORE open() const {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                     CERT_SYSTEM_STORE_LOCAL_MACHINE, storeName_.c_str());
    if (store == nullptr) throw std::runtime_error("cannot open the system store");
    return store;
  }

  std::wstring storeName_;
  std::vector<unsigned char> der_;
};

// A client context set up as the backend transport sets up its own.
std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> backendContext() {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  SSL_CTX_set_default_verify_paths(ctx.get());
  VerifyWithSystemTrust(ctx.get());
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

// Handshakes with the server at 127.0.0.1:port as the transport does for
// `name` (a host name or an address); X509_V_OK or the verification error
// (-1: the handshake failed otherwise).
long handshake(SSL_CTX* ctx, std::uint16_t port, const std::string& name) {
  BIO* bio = BIO_new_connect(("127.0.0.1:" + std::to_string(port)).c_str());
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx), SSL_free);
  SSL_set_bio(ssl.get(), bio, bio);
  if (name.find_first_not_of("0123456789.") == std::string::npos) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl.get(), name.c_str());
    SSL_set1_host(ssl.get(), name.c_str());
  }
  if (SSL_connect(ssl.get()) == 1) return X509_V_OK;
  long verify = SSL_get_verify_result(ssl.get());
  return verify != X509_V_OK ? verify : -1;
}

// First in this process, before anything else initialises OpenSSL: a
// configuration file that OPENSSL_CONF names (or one in OpenSSL's built-in
// directory) changes nothing.
TEST(OpenSslConfiguration, FilesAreIgnored) {
  TempDir dir;
  std::string path = dir.Path() + "/openssl.cnf";
  {
    std::ofstream file(path);
    file << "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = tls\n"
            "[tls]\nMinProtocol = TLSv1.3\n";
  }
  ScopedEnv conf("OPENSSL_CONF", path);
  IgnoreOpenSslConfigurationFiles();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx.get()), 0);
}

bool underWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// The system's chain engine may read its stores once, when a process first
// builds a chain (Wine's does): the authorities go into the machine's stores
// before any test runs and stay for the whole suite.
class SystemTrust : public ::testing::Test {
 protected:
  struct Authorities {
    TestCa trusted{"Trusted Test CA"};        // in ROOT
    TestCa unknown{"Unknown Test CA"};        // in no store
    TestCa distrusted{"Distrusted Test CA"};  // in ROOT and in Disallowed
    ScopedSystemCertificate trustedRoot{L"ROOT", trusted.CertificatePem()};
    ScopedSystemCertificate distrustedRoot{L"ROOT", distrusted.CertificatePem()};
    ScopedSystemCertificate disallowed{L"Disallowed", distrusted.CertificatePem()};
  };
  static void SetUpTestSuite() { authorities_ = new Authorities; }
  static void TearDownTestSuite() {
    delete authorities_;
    authorities_ = nullptr;
  }

  static HttpsTestServer::Handler ok() {
    return [](const TestRequest&) { return TestResponse{200, "", {}, "ok"}; };
  }

  static Authorities* authorities_;
  // Only the system's stores vouch for a server unless a test sets these.
  ScopedEnv noFile_{"SSL_CERT_FILE", std::nullopt};
  ScopedEnv noDir_{"SSL_CERT_DIR", std::nullopt};
};

SystemTrust::Authorities* SystemTrust::authorities_ = nullptr;

TEST_F(SystemTrust, BackendChainIsJudgedByTheSystemStores) {
  auto ctx = backendContext();
  HttpsTestServer trusted(authorities_->trusted, ok());
  struct Case {
    std::string name;
    long verify;
  } cases[] = {
      {"localhost", X509_V_OK},
      {"127.0.0.1", X509_V_OK},
      {"other.example", X509_V_ERR_HOSTNAME_MISMATCH},
      {"127.0.0.2", X509_V_ERR_IP_ADDRESS_MISMATCH},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(handshake(ctx.get(), trusted.Port(), c.name), c.verify) << c.name;
  }

  // Not in ROOT: OpenSSL's own reason is kept.
  HttpsTestServer unknown(authorities_->unknown, ok());
  EXPECT_EQ(handshake(ctx.get(), unknown.Port(), "localhost"),
            X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);

  // A root the machine distrusts is refused although it is in ROOT. Wine's
  // chain engine does not read the Disallowed store.
  if (!underWine()) {
    HttpsTestServer distrusted(authorities_->distrusted, ok());
    EXPECT_EQ(handshake(ctx.get(), distrusted.Port(), "localhost"), X509_V_ERR_CERT_REJECTED);
  }
}

TEST_F(SystemTrust, CertificateFileStillAddsTrust) {
  TempDir dir;
  ScopedEnv file("SSL_CERT_FILE",
                 authorities_->unknown.WriteCertificateFile(dir.Path() + "/ca.pem"));
  auto ctx = backendContext();
  HttpsTestServer unknown(authorities_->unknown, ok());
  EXPECT_EQ(handshake(ctx.get(), unknown.Port(), "localhost"), X509_V_OK);
  EXPECT_EQ(handshake(ctx.get(), unknown.Port(), "other.example"), X509_V_ERR_HOSTNAME_MISMATCH);
  // The system's roots still count beside the file.
  HttpsTestServer trusted(authorities_->trusted, ok());
  EXPECT_EQ(handshake(ctx.get(), trusted.Port(), "localhost"), X509_V_OK);
}

// The controller's client (libcurl) goes through the same verification.
TEST_F(SystemTrust, ControllerClientTrustsTheSystemRootStore) {
  HttpsTestServer trusted(authorities_->trusted, ok());
  api::HttpClient client({}, {});
  auto reply = client.Do("GET", trusted.BaseUrl() + "/api", {}, "");
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  EXPECT_EQ(reply->Body, "ok");

  HttpsTestServer unknown(authorities_->unknown, ok());
  auto refused = client.Do("GET", unknown.BaseUrl() + "/api", {}, "");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Message().find("unable to get local issuer certificate"),
            std::string::npos)
      << refused.error().Message();
}

}  // namespace
}  // namespace vantorel::backend
