#include "packages/client/pkg/environment/environment.hpp"

#include <cstdlib>

namespace vantorel::environment {

errors::Result<std::string> OsService::RequireValue(const std::string& key) const {
  const char* value = std::getenv(key.c_str());
  if (value == nullptr || *value == '\0') return errors::Error(key + " is not set");
  return std::string(value);
}

}  // namespace vantorel::environment
