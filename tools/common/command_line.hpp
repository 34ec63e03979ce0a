#pragma once

#include <map>
#include <set>
#include <string>

#include "packages/client/errors/errors.hpp"

namespace vantorel::devtools {

// The parsed command line of a development tool: "--name VALUE" or
// "--name=VALUE" for options that take a value, bare "--name" for switches.
struct CommandLine {
  std::map<std::string, std::string> values;
  std::set<std::string> switches;
};

// Parses argv against the option names that take a value and the switches;
// anything else is an error naming the offending argument.
errors::Result<CommandLine> ParseCommandLine(int argc, char** argv,
                                             const std::set<std::string>& valueOptions,
                                             const std::set<std::string>& switchOptions);

}  // namespace vantorel::devtools
