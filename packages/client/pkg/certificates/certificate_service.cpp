#include "packages/client/pkg/certificates/certificate_service.hpp"

#include "packages/client/pkg/api/client.hpp"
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

}  // namespace

Service::Service(const utils::ServiceRegistry* registry) : serviceRegistry(registry) {}

std::unique_ptr<Service> NewCertificateService(const utils::ServiceRegistry* serviceRegistry) {
  return std::make_unique<Service>(serviceRegistry);
}

std::unique_lock<std::mutex> Service::LockPair() { return std::unique_lock(pairMutex_); }

errors::Result<std::string> Service::getDirectory() {
  auto base = utils::GetCurrentDirectory();
  if (!base) return errors::Error::Wrap("failed to get current directory", base.error());
  std::string directory = platform::JoinPath(*base, kDirectoryName);
  if (auto err = platform::CreateDirectories(directory, kDirectoryMode)) {
    return errors::Error::Wrap("failed to create certificate directory", err);
  }
  return directory;
}

errors::Error Service::Download() {
  auto lock = LockPair();
  auto* client = serviceRegistry ? serviceRegistry->Get<api::Client>(utils::kApiService) : nullptr;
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
  // Each file is replaced atomically: a reader sees the old or the new text,
  // never a part, and a failed write keeps the previous file. The certificate
  // goes first, as the key only fits the certificate it came with.
  if (auto err = platform::ReplaceFile(platform::JoinPath(*directory, kCertificateFile),
                                       certificates.Certificate, kCertificateMode)) {
    return errors::Error::Wrap("failed to write certificate", err);
  }
  if (auto err = platform::ReplaceFile(platform::JoinPath(*directory, kPrivateKeyFile),
                                       certificates.PrivateKey, kPrivateKeyMode)) {
    return errors::Error::Wrap("failed to write private key", err);
  }
  return {};
}

errors::Result<types::CertificatePaths> Service::GetPaths() {
  auto directory = getDirectory();
  if (!directory) return errors::Error::Wrap("failed to get directory", directory.error());
  return types::CertificatePaths{platform::JoinPath(*directory, kPrivateKeyFile),
                                 platform::JoinPath(*directory, kCertificateFile)};
}

}  // namespace vantorel::certificates
