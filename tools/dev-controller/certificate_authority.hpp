#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "packages/client/errors/errors.hpp"

namespace vantorel::devtools {

// A certificate and its private key (PKCS #8), both PEM.
struct IssuedCertificate {
  std::string CertificatePem;
  std::string PrivateKeyPem;
};

// A development certificate authority with an ECDSA P-256 key: made fresh or
// loaded from PEM, it signs server certificates. Immutable once made, so any
// task may use it at the same time.
class CertificateAuthority {
 public:
  // A new self-signed authority valid for ten years.
  static errors::Result<CertificateAuthority> Generate();
  // The authority kept as PEM text; fails when either part does not parse or
  // the key does not belong to the certificate.
  static errors::Result<CertificateAuthority> FromPem(std::string_view certificatePem,
                                                      std::string_view privateKeyPem);

  const std::string& CertificatePem() const;
  const std::string& PrivateKeyPem() const;

  // A server certificate valid for a year whose subjectAltName lists each of
  // `names` (DNS names, or IP addresses such as "127.0.0.1"), with a fresh
  // ECDSA P-256 key.
  errors::Result<IssuedCertificate> Issue(const std::vector<std::string>& names) const;
  // True when the certificate parses, was signed by this authority, is within
  // its validity period and belongs to the private key beside it.
  bool Vouches(const IssuedCertificate& issued) const;

 private:
  struct State;
  explicit CertificateAuthority(std::shared_ptr<const State> state);
  std::shared_ptr<const State> state_;
};

}  // namespace vantorel::devtools
