#include "tools/common/command_line.hpp"

namespace vantorel::devtools {

errors::Result<CommandLine> ParseCommandLine(int argc, char** argv,
                                             const std::set<std::string>& valueOptions,
                                             const std::set<std::string>& switchOptions) {
  CommandLine parsed;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string name = arg.substr(0, arg.find('='));
    if (valueOptions.contains(name)) {
      if (name.size() < arg.size()) {
        parsed.values[name] = arg.substr(name.size() + 1);
      } else if (i + 1 < argc) {
        parsed.values[name] = argv[++i];
      } else {
        return errors::Error("option " + name + " needs a value");
      }
    } else if (switchOptions.contains(arg)) {
      parsed.switches.insert(arg);
    } else {
      return errors::Error("unknown argument \"" + arg + "\"");
    }
  }
  return parsed;
}

}  // namespace vantorel::devtools
