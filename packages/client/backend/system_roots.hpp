#pragma once

#include <openssl/ssl.h>

namespace vantorel::backend {

// Makes `ctx` verify its peers as the operating system does. On Windows the
// peer's chain goes to the system's chain engine (with the certificates the
// peer sent as the only extra store), which fetches missing roots and
// intermediates, honours distrusted certificates, and checks the chain for
// server authentication and the server name: the name that ctx's verify
// parameters carry, else the name sent as SNI. Certificates that OpenSSL's own
// store of `ctx` already trusts (SSL_CERT_FILE, SSL_CERT_DIR) still count: a
// chain that OpenSSL accepts is accepted without asking the system. A refusal
// keeps OpenSSL's own verification error where the system only found the
// chain untrusted, else the closest OpenSSL error to the system's reason.
// Elsewhere OpenSSL's default paths already are the system's store and
// nothing changes. Call it while ctx is set up, before it is shared.
void VerifyWithSystemTrust(SSL_CTX* ctx);

// Keeps OpenSSL from reading a configuration file: on Windows the built-in
// place of openssl.cnf is a directory that every OpenSSL build on the machine
// shares, and OPENSSL_CONF may name any file, so another program's settings
// could change the agent's TLS. Only the first initialisation of OpenSSL
// decides: call it before anything else uses OpenSSL. Windows only; elsewhere
// the system's configuration is the one the administrator maintains, and
// nothing changes.
void IgnoreOpenSslConfigurationFiles();

}  // namespace vantorel::backend
