#pragma once

#include <string>

#include "packages/client/errors/errors.hpp"
#include "packages/windows-client/servicehost/service_host.hpp"

namespace vantorel::install {

// What to install: the service name (also the event source's name) and the
// text stored as the service's display name.
struct Options {
  std::string Name;
  std::string Description;
};

// Registers the running executable as an automatically started service with
// the argument "run", plus an event source of the same name. Every handle it
// opens is closed on every path; a failed event source removes the service
// again.
errors::Error Install(const Options& options,
                      servicehost::ServiceHost& host = servicehost::Platform());

// Deletes the service `name` and its event source. Sends no stop request.
errors::Error Remove(const std::string& name,
                     servicehost::ServiceHost& host = servicehost::Platform());

}  // namespace vantorel::install
