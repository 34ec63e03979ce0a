#pragma once

#include "packages/windows-client/servicehost/service_host.hpp"

namespace vantorel::cmd {

// The run command: opens the log file beside the executable, directs all
// logging to it, and when the service manager started the process, runs the
// agent as the service "VantorelProxy" until it is stopped.
void Run(servicehost::ServiceHost& host = servicehost::Platform());

}  // namespace vantorel::cmd
