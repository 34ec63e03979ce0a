#pragma once

#include <openssl/ssl.h>

namespace vantorel::backend {

// Adds the operating system's trusted root certificates to the verify store of
// `ctx`, next to what SSL_CTX_set_default_verify_paths loads. On Windows these
// are the certificates of the system ROOT store that may issue server
// certificates; elsewhere OpenSSL's default paths already are the system's
// store and nothing is added. Called while a TLS context is being set up,
// before it is shared; returns how many certificates were added.
int AddSystemRootCertificates(SSL_CTX* ctx);

}  // namespace vantorel::backend
