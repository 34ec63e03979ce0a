#pragma once

#include <chrono>
#include <cstdint>

#include "packages/client/errors/errors.hpp"

namespace vantorel::platform {

// A socket as the system names it: a SOCKET on Windows, a descriptor elsewhere.
#ifdef _WIN32
using NativeSocket = std::uintptr_t;
#else
using NativeSocket = int;
#endif

// Turns on TCP keep-alive for `socket`: the first probe after `idle` without
// traffic, then one every `interval` until the peer answers or the system
// gives up. On Windows through SIO_KEEPALIVE_VALS, which every version has
// (the mingw headers lack the per-socket options of newer ones), so the
// system's two-hour default does not apply there either.
errors::Error EnableKeepAlive(NativeSocket socket, std::chrono::seconds idle,
                              std::chrono::seconds interval);

}  // namespace vantorel::platform
