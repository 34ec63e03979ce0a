#include "packages/client/platform/environment.hpp"

#ifdef _WIN32
#include <windows.h>

#include "packages/client/platform/windows_text.hpp"
#else
#include <cstdlib>
#endif

namespace vantorel::platform {

#ifdef _WIN32

std::optional<std::string> LookupEnv(const std::string& name) {
  std::wstring wideName = Widen(name);
  std::wstring value;
  // The size with the terminating null; asked again should the value grow
  // between the two calls.
  SetLastError(ERROR_SUCCESS);
  DWORD size = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
  while (size > 0) {
    value.resize(size);
    DWORD written = GetEnvironmentVariableW(wideName.c_str(), value.data(), size);
    if (written < size) {
      value.resize(written);
      return Narrow(value);
    }
    size = written;
  }
  if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  return std::string();
}

#else

std::optional<std::string> LookupEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

#endif

std::string FirstEnv(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (auto value = LookupEnv(name); value && !value->empty()) return *value;
  }
  return {};
}

}  // namespace vantorel::platform
