#include "packages/client/pkg/environment/environment.hpp"

#include "packages/client/platform/environment.hpp"

namespace vantorel::environment {

errors::Result<std::string> OsService::RequireValue(const std::string& key) const {
  std::optional<std::string> value = platform::LookupEnv(key);
  if (!value || value->empty()) return errors::Error(key + " is not set");
  return std::move(*value);
}

}  // namespace vantorel::environment
