#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "packages/client/errors/errors.hpp"
#include "tools/dev-controller/certificate_authority.hpp"

namespace vantorel::devtools {

// The development controller's files in its state directory: the authority
// ("ca.crt", "ca.key"), the proxy configuration ("config.json", re-read on
// every call so that edits take effect at once), the issued API keys
// ("keys.txt", one a line, re-read on every check so that keys issued by
// another process count) and the server certificates issued per server name
// ("certificates/NAME.crt" and "NAME.key"). Any task may call it; it owns the
// authority and serialises certificate issuing.
class ControllerState {
 public:
  // Opens `directory`, creating it (mode 0700), the authority and the
  // default configuration on first use. An authority with only one of its two
  // files is an error, never replaced, since agents may already trust it.
  static errors::Result<std::unique_ptr<ControllerState>> Open(const std::string& directory);

  const std::string& Directory() const { return directory_; }
  std::string CaCertificatePath() const;
  const CertificateAuthority& Authority() const { return authority_; }

  // A fresh random key, appended to "keys.txt".
  errors::Result<std::string> IssueKey();
  // Whether `key` was issued; the empty key never was.
  errors::Result<bool> IsKnownKey(std::string_view key) const;

  // "config.json" checked and written back in the agent's form:
  // {"server_name":...,"server_port":...,"target_url":...,"target_port":...}.
  errors::Result<std::string> ConfigurationJson() const;
  // The server name that "config.json" currently gives.
  errors::Result<std::string> ServerName() const;

  // The certificate for `serverName` (and 127.0.0.1): issued on first request,
  // then read back from the state directory; issued again when the files are
  // missing, damaged, expired, not a pair or not signed by the current
  // authority.
  errors::Result<IssuedCertificate> CertificatesFor(const std::string& serverName);

 private:
  ControllerState(std::string directory, CertificateAuthority authority);

  std::string directory_;
  CertificateAuthority authority_;
  std::mutex issueMutex_;
};

}  // namespace vantorel::devtools
