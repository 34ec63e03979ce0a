// vantorel-sample-backend: a small web application to publish through the
// agent during development and demos.
#include <iostream>
#include <memory>

#include "packages/client/logging/logging.hpp"
#include "tools/common/command_line.hpp"
#include "tools/common/serving.hpp"
#include "tools/sample-backend/sample_backend.hpp"

namespace {

constexpr const char* kUsage = R"(usage: vantorel-sample-backend [options]

A plain HTTP backend for trying the agent; not for production.

  --listen ADDRESS:PORT  where to serve (default 127.0.0.1:8080; port 0 picks
                         a free port, shown in the "listening" line)
  --help                 show this text

GET / answers a page naming the request's Host and X-Forwarded-For, GET
/events streams five server-sent events a second apart, /ws echoes WebSocket
messages.
)";

int fail(const std::string& message) {
  std::cerr << "vantorel-sample-backend: " << message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vantorel;
  auto args = devtools::ParseCommandLine(argc, argv, {"--listen"}, {"--help"});
  if (!args.ok()) return fail(args.error().Message() + "\n" + kUsage);
  if (args->switches.contains("--help")) {
    std::cout << kUsage;
    return 0;
  }
  auto listen = devtools::ParseListenAddress(
      args->values.contains("--listen") ? args->values["--listen"] : "127.0.0.1:8080");
  if (!listen.ok()) return fail(listen.error().Message());

  logging::SetOutput(std::make_shared<logging::FdOutput>(1));
  devtools::StopSignals stopSignals;
  auto backend = devtools::SampleBackend::Start(*listen);
  if (!backend.ok()) return fail(backend.error().Message());
  logging::Print("listening on http://" + listen->address().to_string() + ":" +
                 std::to_string((*backend)->Port()));

  int received = stopSignals.Wait();
  logging::Print("stopping on signal " + std::to_string(received));
  backend->reset();
  return 0;
}
