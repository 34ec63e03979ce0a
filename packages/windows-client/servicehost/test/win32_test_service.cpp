// A service program for the service-run test: the agent's service handler
// under the real dispatcher, with a stand-in runtime. It logs to
// "service.log" beside the executable, which the test reads.

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "packages/client/cmd/start.hpp"
#include "packages/client/logging/logging.hpp"
#include "packages/client/platform/files.hpp"
#include "packages/windows-client/service/service.hpp"
#include "packages/windows-client/servicehost/service_host.hpp"

namespace vantorel::cmd {

// Stands in for the proxy runtime: records that the handler cancelled its
// context, then ends with it.
void StartProxy(const runtime::ContextPtr& ctx) {
  logging::Print("runtime started");
  auto subscription = ctx->OnCancel([] { logging::Print("runtime context canceled"); });
  ctx->Wait();
}

}  // namespace vantorel::cmd

int main() {
  using namespace vantorel;
  auto executable = platform::ExecutablePath();
  if (!executable.ok()) logging::Fatal("no executable path: " + executable.error().Message());
  std::string logPath = platform::JoinPath(platform::DirName(*executable), "service.log");
  int fd =
      ::_open(logPath.c_str(), _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY, _S_IREAD | _S_IWRITE);
  if (fd < 0) logging::Fatal("cannot open " + logPath);
  logging::SetOutput(std::make_shared<logging::FdOutput>(fd));

  auto isService = servicehost::Platform().IsService();
  if (!isService.ok()) logging::Fatal("IsService: " + isService.error().Message());
  if (!*isService) {
    logging::Print("Not running as a service");
    std::_Exit(0);
  }
  logging::Print("Running as a service");
  logging::Print("parent " + servicehost::Platform().ParentProcessName());
  service::RunService("VantorelProxyTest");
  logging::Print("Service stopped");
  std::_Exit(0);
}
