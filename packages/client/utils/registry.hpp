#pragma once

#include <any>
#include <map>
#include <string>

namespace vantorel::utils {

// The name-keyed map through which the runtime's services find each other.
// It holds non-owning pointers: the runtime owns the services for the life of
// the process. Filled by one task before any other starts, then only read, so
// lookups need no lock.
class ServiceRegistry {
 public:
  // Stores `service` under `name`, replacing an earlier entry. Register a
  // service as the type its users look it up by (an interface, say).
  template <typename T>
  void RegisterService(const std::string& name, T* service) {
    registeredServices_[name] = service;
  }

  // The entry under `name`, or an empty value when none was registered.
  std::any GetService(const std::string& name) const;

  // The entry under `name` as a T*, or nullptr when missing or of another type.
  template <typename T>
  T* Get(const std::string& name) const {
    auto it = registeredServices_.find(name);
    if (it == registeredServices_.end()) return nullptr;
    T* const* service = std::any_cast<T*>(&it->second);
    return service ? *service : nullptr;
  }

 private:
  std::map<std::string, std::any> registeredServices_;
};

ServiceRegistry NewServiceRegistry();

// The registry names the runtime uses.
inline constexpr const char* kEnvironmentService = "environment_service";
inline constexpr const char* kConfigService = "config_service";
inline constexpr const char* kApiService = "api_service";
inline constexpr const char* kCertificatesService = "certificates_service";

}  // namespace vantorel::utils
