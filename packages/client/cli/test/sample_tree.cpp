/*
 * Builds the command tree that the tests and the sample program execute. Its actions do no real
 * work: each adds a line to Calls with its name and leftover words, and install adds its flag
 * values. The actions capture this, so a SampleTree must stay where it was constructed.
 */
#include "packages/client/cli/test/sample_tree.hpp"

namespace vantorel::cli::sample {
namespace {

// With no words the head is returned unchanged, without a trailing space.
std::string joined(const std::string& head, const std::vector<std::string>& words) {
  std::string out = head;
  for (const std::string& word : words) out += " " + word;
  return out;
}

}  // namespace

SampleTree::SampleTree()
    : Root{.Use = "windows-client",
           .Short = "A brief description of your application",
           .Long = kRootLong},
      Install{.Use = "install",
              .Short = "Install the service",
              .Run =
                  [this](Command& command, const std::vector<std::string>& args) {
                    Calls.push_back(
                        joined("install name=" + command.Flags().GetString("name") +
                                   " description=" + command.Flags().GetString("description"),
                               args));
                    // A default Error means success.
                    return errors::Error();
                  }},
      Register{.Use = "register", .Short = "Register the client to the server"},
      Remove{.Use = "remove", .Short = "Remove the service"},
      Run{.Use = "run", .Short = "Run the reverse proxy server"} {
  Root.Flags().Bool("toggle", "t", false, "Help message for toggle");
  Install.Flags().String("name", "n", "VantorelProxy", "The name of the service");
  Install.Flags().String("description", "d", "Vantorel Proxy Service",
                         "The description of the service");
  for (Command* command : {&Install, &Register, &Remove, &Run}) {
    // Install already has its own action, which also records the flags, and keeps it.
    if (!command->Run) {
      command->Run = [this](Command& self, const std::vector<std::string>& args) {
        Calls.push_back(joined(self.Name(), args));
        return errors::Error();
      };
    }
    // Root is given the address of a member, not a separate object.
    Root.AddCommand(command);
  }
}

}  // namespace vantorel::cli::sample
