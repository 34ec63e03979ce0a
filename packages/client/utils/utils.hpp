#pragma once

#include <string>

#include "packages/client/errors/errors.hpp"
#include "packages/client/pkg/types/types.hpp"
#include "packages/client/utils/registry.hpp"

namespace vantorel::utils {

// The directory of the running executable (not the working directory).
errors::Result<std::string> GetCurrentDirectory();

// Sends `event` through the controller client registered as "api_service"
// and waits for it; a failure is logged at ERROR and never reaches the caller.
void SendEvent(const types::Event& event, const ServiceRegistry& registry);

}  // namespace vantorel::utils
