#include "packages/client/pkg/certificates/certificate_service.hpp"

#include "packages/client/pkg/api/client.hpp"
#include "packages/client/pkg/config/config_service.hpp"
#include "packages/client/platform/files.hpp"
#include "packages/client/utils/utils.hpp"

namespace vantorel::certificates {
namespace {

constexpr const char* kDirectoryName = "vantorel_proxy_certificates";
constexpr const char* kCertificateFile = "cert.crt";
constexpr const char* kPrivateKeyFile = "private.key";
constexpr unsigned kDirectoryMode = 0755;
constexpr unsigned kCertificateMode = 0644;
constexpr unsigned kPrivateKeyMode = 0600;
// A save stages the new texts under these names before they take the files'.
constexpr const char* kStagedSuffix = ".new";
// ReplaceFile's temporary name, left behind by a process killed while writing.
constexpr const char* kTemporarySuffix = ".tmp";

// The pair's files and their staged copies in one directory.
struct PairFiles {
  explicit PairFiles(const std::string& directory)
      : certificate(platform::JoinPath(directory, kCertificateFile)),
        privateKey(platform::JoinPath(directory, kPrivateKeyFile)),
        stagedCertificate(certificate + kStagedSuffix),
        stagedPrivateKey(privateKey + kStagedSuffix) {}

  std::string certificate;
  std::string privateKey;
  std::string stagedCertificate;
  std::string stagedPrivateKey;
};

// Brings the directory back to one whole pair after a save that did not end.
// A save stages the certificate, then the key, and only then renames them;
// each staged file is written whole under a temporary name first. So a staged
// key means that the staged pair is complete and the renames may have begun:
// they are finished. Without a staged key no rename has happened yet, and a
// staged certificate is dropped, keeping the previous pair. Temporary files
// of interrupted writes are removed (one may hold part of a key).
errors::Error recoverPair(const PairFiles& files) {
  if (platform::PathExists(files.stagedPrivateKey)) {
    if (platform::PathExists(files.stagedCertificate)) {
      if (auto err = platform::RenameFile(files.stagedCertificate, files.certificate)) return err;
    }
    if (auto err = platform::RenameFile(files.stagedPrivateKey, files.privateKey)) return err;
  } else {
    platform::RemoveFile(files.stagedCertificate);
  }
  for (const std::string* path :
       {&files.certificate, &files.privateKey, &files.stagedCertificate, &files.stagedPrivateKey}) {
    platform::RemoveFile(*path + kTemporarySuffix);
  }
  return {};
}

}  // namespace

Service::Service(const utils::ServiceRegistry* registry) : serviceRegistry_(registry) {}

std::unique_ptr<Service> NewCertificateService(const utils::ServiceRegistry* serviceRegistry) {
  return std::make_unique<Service>(serviceRegistry);
}

std::unique_lock<std::mutex> Service::LockPair() { return std::unique_lock(pairMutex_); }

void Service::SetSaveStepHookForTesting(std::function<bool(int step)> hook) {
  auto lock = LockPair();
  saveStepHook_ = std::move(hook);
}

bool Service::saveStep(int step) { return !saveStepHook_ || saveStepHook_(step); }

errors::Result<std::string> Service::getDirectory() {
  return utils::DirectoryBesideExecutable(kDirectoryName, kDirectoryMode,
                                          "failed to get current directory",
                                          "failed to create certificate directory");
}

errors::Error Service::Download() {
  const auto* configService =
      serviceRegistry_ ? serviceRegistry_->Get<config::Service>(utils::kConfigService) : nullptr;
  // A controller that did not answer the configuration request in time would
  // hold the start up as long again; one that answered at all is asked.
  if (configService != nullptr && configService->ControllerTimedOut()) {
    auto paths = GetPaths();
    if (paths.ok() && platform::PathExists(paths->CertificatePath) &&
        platform::PathExists(paths->PrivateKeyPath)) {
      return errors::Error::Wrap(
          "failed to get certificates",
          errors::Error(
              "the controller did not answer the configuration request in time; the saved pair "
              "is used"));
    }
  }
  return Renew();
}

errors::Error Service::Renew() {
  auto lock = LockPair();
  auto* client =
      serviceRegistry_ ? serviceRegistry_->Get<api::Client>(utils::kApiService) : nullptr;
  if (client == nullptr) {
    return errors::Error::Wrap("failed to get certificates",
                               errors::Error("api_service is not registered"));
  }
  auto certificates = client->GetCertificates();
  if (!certificates) return errors::Error::Wrap("failed to get certificates", certificates.error());
  if (auto err = saveCertificates(*certificates)) {
    return errors::Error::Wrap("failed to save certificates", err);
  }
  return {};
}

errors::Error Service::SaveCertificates(const types::Certificates& certificates) {
  auto lock = LockPair();
  return saveCertificates(certificates);
}

errors::Error Service::saveCertificates(const types::Certificates& certificates) {
  auto directory = getDirectory();
  if (!directory) return errors::Error::Wrap("failed to get directory", directory.error());
  const PairFiles files(*directory);
  // The certificate and key must change together: a key only fits the
  // certificate it came with. Both are staged whole first (see recoverPair),
  // so a failure or a crash before the renames keeps the previous pair.
  if (auto err = recoverPair(files)) return errors::Error::Wrap("failed to write certificate", err);
  if (!saveStep(0)) return {};
  if (auto err = platform::ReplaceFile(files.stagedCertificate, certificates.Certificate,
                                       kCertificateMode)) {
    return errors::Error::Wrap("failed to write certificate", err);
  }
  if (!saveStep(1)) return {};
  if (auto err =
          platform::ReplaceFile(files.stagedPrivateKey, certificates.PrivateKey, kPrivateKeyMode)) {
    platform::RemoveFile(files.stagedCertificate);
    return errors::Error::Wrap("failed to write private key", err);
  }
  if (!saveStep(2)) return {};
  if (auto err = platform::RenameFile(files.stagedCertificate, files.certificate)) {
    platform::RemoveFile(files.stagedPrivateKey);
    platform::RemoveFile(files.stagedCertificate);
    return errors::Error::Wrap("failed to write certificate", err);
  }
  if (!saveStep(3)) return {};
  // From here the staged key completes the pair; should its rename fail, the
  // next save or load finishes it.
  if (auto err = platform::RenameFile(files.stagedPrivateKey, files.privateKey)) {
    return errors::Error::Wrap("failed to write private key", err);
  }
  saveStep(4);
  return {};
}

errors::Result<types::CertificatePaths> Service::GetPaths() {
  auto directory = getDirectory();
  if (!directory) return errors::Error::Wrap("failed to get directory", directory.error());
  {
    // A failure here leaves the files as they are; the load reports them.
    auto lock = LockPair();
    recoverPair(PairFiles(*directory));
  }
  return types::CertificatePaths{platform::JoinPath(*directory, kPrivateKeyFile),
                                 platform::JoinPath(*directory, kCertificateFile)};
}

}  // namespace vantorel::certificates
