#include "packages/client/platform/descriptors.hpp"

#ifndef _WIN32
#include <sys/resource.h>

#include <cerrno>

#include "packages/client/platform/files.hpp"
#endif

namespace vantorel::platform {

errors::Error RaiseDescriptorLimit() {
#ifndef _WIN32
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return SystemError("getrlimit", "RLIMIT_NOFILE", errno);
  }
  if (limit.rlim_cur == limit.rlim_max) return {};
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return SystemError("setrlimit", "RLIMIT_NOFILE", errno);
  }
#endif
  return {};
}

}  // namespace vantorel::platform
