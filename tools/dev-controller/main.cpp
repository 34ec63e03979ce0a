// vantorel-dev-controller: a local controller for development and demos.
#include <iostream>
#include <memory>

#include "packages/client/logging/logging.hpp"
#include "tools/common/command_line.hpp"
#include "tools/common/serving.hpp"
#include "tools/dev-controller/controller.hpp"
#include "tools/dev-controller/controller_state.hpp"

namespace {

constexpr const char* kUsage = R"(usage: vantorel-dev-controller [options]

A local controller for developing and trying the agent; not for production.

  --listen ADDRESS:PORT  where to serve HTTPS (default 127.0.0.1:9443; port 0
                         picks a free port, shown in the "listening" line)
  --state DIR            state directory (default ./dev-controller-state): the
                         CA (ca.crt, ca.key), config.json, keys.txt and the
                         issued certificates
  --print-ca             print the path of the CA certificate and exit
  --issue-key            issue a new API key, print it and exit
  --help                 show this text

Endpoints: POST /register issues a key; GET /api/client/configuration and
/api/client/certificates, POST /api/client/event and /api/client/heartbeat
need a known X-Api-Key header.
)";

int fail(const std::string& message) {
  std::cerr << "vantorel-dev-controller: " << message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vantorel;
  auto args = devtools::ParseCommandLine(argc, argv, {"--listen", "--state"},
                                         {"--print-ca", "--issue-key", "--help"});
  if (!args.ok()) return fail(args.error().Message() + "\n" + kUsage);
  if (args->switches.contains("--help")) {
    std::cout << kUsage;
    return 0;
  }
  auto listen = devtools::ParseListenAddress(
      args->values.contains("--listen") ? args->values["--listen"] : "127.0.0.1:9443");
  if (!listen.ok()) return fail(listen.error().Message());

  auto state = devtools::ControllerState::Open(
      args->values.contains("--state") ? args->values["--state"] : "dev-controller-state");
  if (!state.ok()) return fail(state.error().Message());
  if (args->switches.contains("--print-ca")) {
    std::cout << (*state)->CaCertificatePath() << std::endl;
    return 0;
  }
  if (args->switches.contains("--issue-key")) {
    auto key = (*state)->IssueKey();
    if (!key.ok()) return fail(key.error().Message());
    std::cout << *key << std::endl;
    return 0;
  }

  // Request lines go to standard output.
  logging::SetOutput(std::make_shared<logging::FdOutput>(1));
  devtools::StopSignals stopSignals;

  auto server = devtools::ControllerServer::Start(**state, *listen);
  if (!server.ok()) return fail(server.error().Message());
  logging::Print("listening on https://" + listen->address().to_string() + ":" +
                 std::to_string((*server)->Port()) + " ca=" + (*state)->CaCertificatePath() +
                 " state=" + (*state)->Directory());

  int received = stopSignals.Wait();
  logging::Print("stopping on signal " + std::to_string(received));
  server->reset();
  return 0;
}
