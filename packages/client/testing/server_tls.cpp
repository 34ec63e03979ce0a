/*
 * Turns a test CA into a server's TLS context by way of two PEM files in a directory.
 * WriteServerPair has to run before LoadServerPair on the same directory, and ServerTls does both
 * in that order. Failures reported as error values become exceptions here.
 */
#include "packages/client/testing/server_tls.hpp"

#include <stdexcept>
#include <utility>

#include "packages/client/platform/files.hpp"
#include "packages/client/server/tls.hpp"

namespace vantorel::testing {

void WriteServerPair(const TestCa& ca, const std::string& dir) {
  // A single Issue call yields both halves, so the certificate and the key written below belong
  // together.
  KeyPair pair = ca.Issue({"localhost", "127.0.0.1"});
  if (auto error = platform::ReplaceFile(dir + "/cert.crt", pair.CertificatePem, 0600)) {
    throw std::runtime_error("cannot write the test server's certificate: " + error.Message());
  }
  if (auto error = platform::ReplaceFile(dir + "/private.key", pair.PrivateKeyPem, 0600)) {
    throw std::runtime_error("cannot write the test server's key: " + error.Message());
  }
}

std::shared_ptr<boost::asio::ssl::context> LoadServerPair(const std::string& dir,
                                                          std::vector<std::string> protocols) {
  // The pair goes through the server's own loader, so tests use the same loading code.
  auto tls = server::LoadServerTls(dir + "/cert.crt", dir + "/private.key", std::move(protocols));
  if (!tls.ok()) {
    throw std::runtime_error("cannot load the test server's pair: " + tls.error().Message());
  }
  return *tls;
}

std::shared_ptr<boost::asio::ssl::context> ServerTls(const TestCa& ca, const std::string& dir,
                                                     std::vector<std::string> protocols) {
  // Each call issues a new pair and replaces the one in `dir`; contexts loaded earlier are
  // separate objects.
  WriteServerPair(ca, dir);
  return LoadServerPair(dir, std::move(protocols));
}

}  // namespace vantorel::testing
