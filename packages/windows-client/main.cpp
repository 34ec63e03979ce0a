#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "packages/windows-client/cmd/root.hpp"

int main(int argc, char** argv) {
  vantorel::cmd::CheckStartedFromConsole();
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = vantorel::cmd::Execute(args);
  std::cout.flush();
  std::cerr.flush();
  // Tasks of the runtime may still be winding down; end without running
  // exit-time destructors under them.
  std::_Exit(status);
}
