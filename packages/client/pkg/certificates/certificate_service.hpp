#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "packages/client/errors/errors.hpp"
#include "packages/client/pkg/types/types.hpp"
#include "packages/client/utils/registry.hpp"

namespace vantorel::certificates {

// Downloads the TLS certificate and key from the controller and keeps them as
// "cert.crt" and "private.key" in "vantorel_proxy_certificates" beside the
// executable; the files are the only store. One mutex serialises downloads
// and a server start's loading of the pair (LockPair), so a load never sees a
// half-written pair. Any task may call it; the registry is not owned.
class Service {
 public:
  explicit Service(const utils::ServiceRegistry* serviceRegistry);

  // Fetches the pair through "api_service" and saves it.
  errors::Error Download();
  // Writes the certificate, then the key, each replaced atomically.
  errors::Error SaveCertificates(const types::Certificates& certificates);
  // The two file paths; creates the directory, does not look at the files.
  errors::Result<types::CertificatePaths> GetPaths();
  // Held by a server start while it loads the pair from the two files, so
  // that the load never interleaves with a download's writes.
  std::unique_lock<std::mutex> LockPair();

 private:
  errors::Result<std::string> getDirectory();
  errors::Error saveCertificates(const types::Certificates& certificates);

  const utils::ServiceRegistry* serviceRegistry;
  std::mutex pairMutex_;
};

std::unique_ptr<Service> NewCertificateService(const utils::ServiceRegistry* serviceRegistry);

}  // namespace vantorel::certificates
