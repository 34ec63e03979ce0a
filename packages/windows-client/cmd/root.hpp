#pragma once

#include <string>
#include <vector>

#include "packages/windows-client/servicehost/service_host.hpp"

namespace vantorel::cmd {

// Runs the command line (the arguments without the program name) and returns
// the exit status. install and remove end the process themselves.
int Execute(const std::vector<std::string>& args,
            servicehost::ServiceHost& host = servicehost::Platform());

// The check made before anything else: a tool started from the desktop shell
// explains itself, waits 5 seconds and ends with status 1.
void CheckStartedFromConsole(servicehost::ServiceHost& host = servicehost::Platform());

}  // namespace vantorel::cmd
