#include "packages/client/server/tls.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string_view>

#include "packages/client/platform/files.hpp"

namespace vantorel::server {
namespace {

using errors::Error;

struct PemBlock {
  std::string type;
  std::string der;
};

// Every PEM block of `text`, in order. Text outside blocks is ignored, and so
// is a block whose content does not decode: the blocks after it still count.
std::vector<PemBlock> pemBlocks(const std::string& text) {
  std::vector<PemBlock> blocks;
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (bio == nullptr) return blocks;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    std::size_t before = BIO_ctrl_pending(bio);
    if (PEM_read_bio(bio, &name, &header, &data, &length) != 1) {
      bool atEnd = ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE;
      ERR_clear_error();
      // A block that failed to decode has been read past; go on after it.
      if (atEnd || BIO_ctrl_pending(bio) >= before) break;
      continue;
    }
    blocks.push_back({name, std::string(reinterpret_cast<char*>(data), length)});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  BIO_free(bio);
  return blocks;
}

std::string opensslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return text;
}

EVP_PKEY* parsePrivateKey(const std::string& der) {
  auto tryParse = [&](auto parse) -> EVP_PKEY* {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    EVP_PKEY* key = parse(&p, static_cast<long>(der.size()));
    if (key != nullptr && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
      EVP_PKEY_free(key);
      key = nullptr;
    }
    return key;
  };
  EVP_PKEY* key = tryParse(
      [](const unsigned char** p, long n) { return d2i_PrivateKey(EVP_PKEY_RSA, nullptr, p, n); });
  if (key == nullptr) {
    key = tryParse([](const unsigned char** p, long n) -> EVP_PKEY* {
      PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, p, n);
      if (info == nullptr) return nullptr;
      EVP_PKEY* k = EVP_PKCS82PKEY(info);
      PKCS8_PRIV_KEY_INFO_free(info);
      return k;
    });
  }
  if (key == nullptr) {
    key = tryParse(
        [](const unsigned char** p, long n) { return d2i_PrivateKey(EVP_PKEY_EC, nullptr, p, n); });
  }
  ERR_clear_error();
  if (key == nullptr) return nullptr;
  int id = EVP_PKEY_get_base_id(key);
  if (id != EVP_PKEY_RSA && id != EVP_PKEY_EC && id != EVP_PKEY_ED25519) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return key;
}

bool isPrivateKeyType(std::string_view type) {
  constexpr std::string_view kSuffix = " PRIVATE KEY";
  return type == "PRIVATE KEY" ||
         (type.size() > kSuffix.size() && type.substr(type.size() - kSuffix.size()) == kSuffix);
}

// Picks the first protocol of the server's list that the client offers.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
               unsigned int inLength, void* arg) {
  const auto* protocols = static_cast<const std::vector<std::string>*>(arg);
  for (const std::string& wanted : *protocols) {
    for (unsigned int i = 0; i < inLength;) {
      unsigned int length = in[i];
      if (i + 1 + length > inLength) break;
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), length) == wanted) {
        *out = in + i + 1;
        *outLength = static_cast<unsigned char>(length);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + length;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// The TLS settings together with the ALPN list their callback points at.
struct ServerTls {
  boost::asio::ssl::context context{boost::asio::ssl::context::tls_server};
  std::vector<std::string> protocols;
};

}  // namespace

errors::Result<std::shared_ptr<boost::asio::ssl::context>> LoadServerTls(
    const std::string& certificatePath, const std::string& privateKeyPath,
    std::vector<std::string> protocols) {
  auto certText = platform::ReadFile(certificatePath);
  if (!certText.ok()) return certText.error();
  auto keyText = platform::ReadFile(privateKeyPath);
  if (!keyText.ok()) return keyText.error();

  std::vector<X509*> certificates;
  auto freeCertificates = [&] {
    for (X509* cert : certificates) X509_free(cert);
  };
  bool first = true;
  for (const PemBlock& block : pemBlocks(*certText)) {
    if (block.type != "CERTIFICATE") continue;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(block.der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(block.der.size()));
    if (cert == nullptr && first) {
      // The server certificate is the one the key must match.
      return Error("failed to parse certificate: " + opensslError());
    }
    first = false;
    if (cert == nullptr) {
      // A chain block that does not parse cannot be presented; the clients
      // judge the chain that remains.
      ERR_clear_error();
      continue;
    }
    certificates.push_back(cert);
  }
  if (certificates.empty()) {
    return Error("no certificate found in " + certificatePath);
  }

  EVP_PKEY* key = nullptr;
  bool keyBlockFound = false;
  for (const PemBlock& block : pemBlocks(*keyText)) {
    if (!isPrivateKeyType(block.type)) continue;
    keyBlockFound = true;
    key = parsePrivateKey(block.der);
    break;
  }
  if (key == nullptr) {
    freeCertificates();
    return Error(keyBlockFound ? "unsupported or malformed private key in " + privateKeyPath
                               : "no private key found in " + privateKeyPath);
  }

  auto tls = std::make_shared<ServerTls>();
  tls->protocols = std::move(protocols);
  SSL_CTX* ctx = tls->context.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION);
  // Keep-alive connections spend most of their time idle: their record buffers (about 34 KiB per
  // connection) are given back between records instead of held for the connection's lifetime.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  bool ok = SSL_CTX_use_certificate(ctx, certificates[0]) == 1;
  for (std::size_t i = 1; ok && i < certificates.size(); ++i) {
    ok = SSL_CTX_add1_chain_cert(ctx, certificates[i]) == 1;
  }
  std::string failure = ok ? "" : "failed to use certificate: " + opensslError();
  if (ok && SSL_CTX_use_PrivateKey(ctx, key) != 1) {
    ok = false;
    failure = "private key does not match certificate";
  }
  if (ok && SSL_CTX_check_private_key(ctx) != 1) {
    ok = false;
    failure = "private key does not match certificate";
  }
  ERR_clear_error();
  EVP_PKEY_free(key);
  freeCertificates();
  if (!ok) return Error(failure);

  SSL_CTX_set_alpn_select_cb(ctx, selectAlpn, &tls->protocols);
  // The context shares ownership with the protocol list its callback reads.
  return std::shared_ptr<boost::asio::ssl::context>(tls, &tls->context);
}

}  // namespace vantorel::server
