#pragma once

#include <string>
#include <vector>

#include "packages/client/cli/command.hpp"

namespace vantorel::cli::sample {

inline constexpr char kRootLong[] =
    "windows-client publishes one internal web application through an HTTPS\n"
    "reverse proxy, under the control of a central web service.  \n\n";

// A tree shaped like the agent's: the root with --toggle, install with --name and
// --description, register, remove and run. Each action records its call in `Calls` as the
// command's name followed by its flag values and arguments. Not movable: the commands are linked.
struct SampleTree {
  SampleTree();
  SampleTree(const SampleTree&) = delete;
  SampleTree& operator=(const SampleTree&) = delete;

  std::vector<std::string> Calls;
  Command Root;
  Command Install;
  Command Register;
  Command Remove;
  Command Run;
};

}  // namespace vantorel::cli::sample
