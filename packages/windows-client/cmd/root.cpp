#include "packages/windows-client/cmd/root.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "packages/client/cli/command.hpp"
#include "packages/client/cmd/register.hpp"
#include "packages/client/logging/logging.hpp"
#include "packages/windows-client/cmd/run.hpp"
#include "packages/windows-client/install/install.hpp"

namespace vantorel::cmd {
namespace {

constexpr const char* kServiceName = "VantorelProxy";

[[noreturn]] void exitProcess(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::exit(status);
}

errors::Error installAction(cli::Command& command, servicehost::ServiceHost& host) {
  std::string name = command.Flags().GetString("name");
  std::string description = command.Flags().GetString("description");
  logging::Info("Installing service...");
  if (auto err = install::Install({name, description}, host)) {
    logging::Error("Failed to install service", {{"error", err}});
    exitProcess(1);
  }
  logging::Info("Service installed successfully");
  exitProcess(0);
}

errors::Error removeAction(servicehost::ServiceHost& host) {
  if (auto err = install::Remove(kServiceName, host)) {
    logging::Error("Failed to remove service", {{"error", err}});
    exitProcess(1);
  }
  logging::Info("Service removed successfully");
  exitProcess(0);
}

}  // namespace

void CheckStartedFromConsole(servicehost::ServiceHost& host) {
  if (host.ParentProcessName() != "explorer.exe") return;
  std::cerr << "This is a command line tool.\n\nYou need to open cmd.exe and run it from there.\n"
            << std::flush;
  std::this_thread::sleep_for(std::chrono::seconds(5));
  exitProcess(1);
}

int Execute(const std::vector<std::string>& args, servicehost::ServiceHost& host) {
  cli::Command root{
      .Use = "windows-client",
      .Short = "A brief description of your application",
      .Long =
          "Vantorel proxy agent: publishes one internal web application through an\n"
          "HTTPS reverse proxy, under the control of the Vantorel controller.\n\n"
          "Install it as a service, register it once, and the service manager\n"
          "starts it with the run command.",
  };
  root.Flags().Bool("toggle", "t", false, "Help message for toggle");

  cli::Command install{
      .Use = "install",
      .Short = "Install the service",
      .Run = [&host](cli::Command& c,
                     const std::vector<std::string>&) { return installAction(c, host); },
  };
  install.Flags().String("name", "n", kServiceName, "The name of the service");
  install.Flags().String("description", "d", "Vantorel Proxy Service",
                         "The description of the service");

  cli::Command registerCommand{
      .Use = "register",
      .Short = "Register the client to the server",
      .Run = [](cli::Command&, const std::vector<std::string>&) -> errors::Error {
        RegisterClient();
        return {};
      },
  };
  cli::Command remove{
      .Use = "remove",
      .Short = "Remove the service",
      .Run = [&host](cli::Command&, const std::vector<std::string>&) { return removeAction(host); },
  };
  cli::Command run{
      .Use = "run",
      .Short = "Run the reverse proxy server",
      .Run = [&host](cli::Command&, const std::vector<std::string>&) -> errors::Error {
        Run(host);
        return {};
      },
  };
  root.AddCommand(&install);
  root.AddCommand(&registerCommand);
  root.AddCommand(&remove);
  root.AddCommand(&run);
  return cli::Execute(root, args, std::cout, std::cerr);
}

}  // namespace vantorel::cmd
