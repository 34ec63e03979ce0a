#pragma once

#include <string>

#include "packages/client/errors/errors.hpp"
#include "packages/client/pkg/api/http.hpp"

namespace vantorel::registration {

// Sends one POST without body to `registrationUrl`, exactly as given, takes
// the API key from the JSON reply and stores it in the key file beside the
// executable. Writes nothing unless a key came back.
errors::Error RegisterClient(const std::string& registrationUrl,
                             api::HttpOptions options = api::HttpOptions());

}  // namespace vantorel::registration
