#pragma once

#include <functional>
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

  // Fetches the pair through "api_service" and saves it: the download at a
  // proxy start. When the configuration request has just run into its time
  // limit (the start runs with the saved configuration) and a pair is on
  // disk, the controller is not asked again: the start serves the saved pair
  // at once instead of waiting once more for a controller that does not
  // answer, and the error says so. A controller that answered the
  // configuration request, however badly, is asked for the pair.
  errors::Error Download();
  // Fetches the pair and saves it whatever the controller did before: the
  // periodic renewal, which has time to wait.
  errors::Error Renew();
  // Replaces the certificate and the key as one pair: a process that ends
  // during the save leaves the old pair or the new one (once the next save or
  // GetPaths has finished what it left), never one file of each.
  errors::Error SaveCertificates(const types::Certificates& certificates);
  // The two file paths; creates the directory and first completes or undoes a
  // save that a previous process left unfinished, so that the files hold one
  // pair. Does not otherwise look at the files.
  errors::Result<types::CertificatePaths> GetPaths();
  // Held by a server start while it loads the pair from the two files, so
  // that the load never interleaves with a download's writes.
  std::unique_lock<std::mutex> LockPair();

  // Called after each step of a save with the number of steps done (0 to 4);
  // answering false ends the save there, as if the process had been killed.
  void SetSaveStepHookForTesting(std::function<bool(int step)> hook);

 private:
  errors::Result<std::string> getDirectory();
  errors::Error saveCertificates(const types::Certificates& certificates);
  bool saveStep(int step);

  const utils::ServiceRegistry* serviceRegistry_;
  std::mutex pairMutex_;
  std::function<bool(int step)> saveStepHook_;
};

std::unique_ptr<Service> NewCertificateService(const utils::ServiceRegistry* serviceRegistry);

}  // namespace vantorel::certificates
