#pragma once

#include <string>

#include "packages/client/errors/errors.hpp"
#include "packages/client/pkg/types/types.hpp"
#include "packages/client/utils/registry.hpp"

namespace vantorel::utils {

// The directory of the running executable (not the working directory).
errors::Result<std::string> GetCurrentDirectory();

// The directory `name` beside the executable, made with any missing parents (mode `mode`) when
// it is not there yet. Its errors carry the caller's own texts: `noExecutableDirectory` when the
// executable's directory is unknown, `notMade` when the directory cannot be made.
errors::Result<std::string> DirectoryBesideExecutable(const std::string& name, unsigned mode,
                                                      const char* noExecutableDirectory,
                                                      const char* notMade);

// Sends `event` through the controller client registered as "api_service"
// and waits for it; a failure is logged at ERROR and never reaches the caller.
void SendEvent(const types::Event& event, const ServiceRegistry& registry);

}  // namespace vantorel::utils
