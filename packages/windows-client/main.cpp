#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "packages/client/backend/system_roots.hpp"
#include "packages/client/platform/descriptors.hpp"
#include "packages/windows-client/cmd/root.hpp"

#ifdef _WIN32
#include "packages/windows-client/servicehost/win32_service_host.hpp"
// After the project's headers: <windows.h> renames OpenService and friends.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#endif

namespace {

// The arguments without the program name, as UTF-8. On Windows they come from
// the UTF-16 command line: argv holds them in the ANSI code page, which cannot
// represent every name or path.
std::vector<std::string> arguments(int argc, char** argv) {
#ifdef _WIN32
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide != nullptr) {
    std::vector<std::string> args;
    for (int i = 1; i < count; ++i) args.push_back(vantorel::servicehost::Narrow(wide[i]));
    LocalFree(wide);
    return args;
  }
#endif
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

}  // namespace

int main(int argc, char** argv) {
  vantorel::backend::IgnoreOpenSslConfigurationFiles();
#ifdef _WIN32
  // The C runtime opens the standard streams in text mode, which turns each
  // line feed into CR LF; the agent's lines end in a line feed alone, as in
  // its log file and on every other system. Standard input stays as it is.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  vantorel::cmd::CheckStartedFromConsole();
  // Every proxied request holds two descriptors; the default soft limit
  // (often 1024) would cap the agent at a few hundred. A failure leaves the
  // limit as it was, which the agent can still work with, so it is not
  // reported: nothing is logged before a command has chosen its output.
  (void)vantorel::platform::RaiseDescriptorLimit();
  int status = vantorel::cmd::Execute(arguments(argc, argv));
  std::cout.flush();
  std::cerr.flush();
  // Tasks of the runtime may still be winding down; end without running
  // exit-time destructors under them.
  std::_Exit(status);
}
