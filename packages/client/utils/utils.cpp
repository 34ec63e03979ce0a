#include "packages/client/utils/utils.hpp"

#include "packages/client/logging/logging.hpp"
#include "packages/client/pkg/api/client.hpp"
#include "packages/client/platform/files.hpp"

namespace vantorel::utils {

std::any ServiceRegistry::GetService(const std::string& name) const {
  auto it = registeredServices_.find(name);
  return it == registeredServices_.end() ? std::any() : it->second;
}

ServiceRegistry NewServiceRegistry() { return ServiceRegistry(); }

errors::Result<std::string> GetCurrentDirectory() {
  auto path = platform::ExecutablePath();
  if (!path) return path.error();
  return platform::DirName(*path);
}

errors::Result<std::string> DirectoryBesideExecutable(const std::string& name, unsigned mode,
                                                      const char* noExecutableDirectory,
                                                      const char* notMade) {
  auto base = GetCurrentDirectory();
  if (!base) return errors::Error::Wrap(noExecutableDirectory, base.error());
  std::string directory = platform::JoinPath(*base, name);
  if (auto err = platform::CreateDirectories(directory, mode)) {
    return errors::Error::Wrap(notMade, err);
  }
  return directory;
}

void SendEvent(const types::Event& event, const ServiceRegistry& registry) {
  auto* client = registry.Get<api::Client>(kApiService);
  if (client == nullptr) {
    logging::Error("failed to send event", {{"error", "api_service is not registered"}});
    return;
  }
  if (auto err = client->SendEvent(event)) {
    logging::Error("failed to send event", {{"error", err}});
  }
}

}  // namespace vantorel::utils
