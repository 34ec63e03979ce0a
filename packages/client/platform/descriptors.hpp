#pragma once

#include "packages/client/errors/errors.hpp"

namespace vantorel::platform {

// Raises the process's soft limit on open descriptors to its hard limit, so
// that the number of connections the agent can hold is bounded by what the
// system allows rather than by a low default. Children inherit the raised
// limit. Nothing to do on Windows, which sets no such limit on sockets.
errors::Error RaiseDescriptorLimit();

}  // namespace vantorel::platform
