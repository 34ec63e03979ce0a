#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "packages/client/errors/errors.hpp"

namespace vantorel::server {

// Builds the TLS settings of a listener from a certificate file and a key
// file in PEM form: the first "CERTIFICATE" block is the server certificate,
// the following ones the chain in file order (one that does not parse is
// left out), blocks of other types and blocks that do not decode are skipped. The key is the first
// "PRIVATE KEY" or "<ALGORITHM> PRIVATE KEY" block (PKCS #1 RSA, PKCS #8 RSA/ECDSA/Ed25519 or SEC 1
// EC) and must match the certificate. The library's default protocol versions apply (TLS 1.2 and
// 1.3); ALPN selects from `protocols` in the server's order of preference.
// The result is immutable and may be shared by every event loop.
errors::Result<std::shared_ptr<boost::asio::ssl::context>> LoadServerTls(
    const std::string& certificatePath, const std::string& privateKeyPath,
    std::vector<std::string> protocols = {"http/1.1"});

}  // namespace vantorel::server
