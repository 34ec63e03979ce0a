#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "packages/client/cli/flags.hpp"
#include "packages/client/errors/errors.hpp"

namespace vantorel::cli {

struct Command;

// A command's action: the command itself (for its flags and output streams) and the words left
// after the command path and the flags. An error fails the execution with status 1.
using Action = std::function<errors::Error(Command& command, const std::vector<std::string>& args)>;

// One node of a command tree, parsed and printed by this module rather than a command-line library
// so that the help, usage and error texts are exactly the agent's own. The caller builds the tree
// on the main task, linking commands it owns with AddCommand, and hands the root to Execute.
// Execute adds the parser's own commands (help, completion and the hidden completion helper), owned
// by the root, and a help flag to every command. A command must not move once it is linked.
struct Command {
  // The name, optionally followed by words describing the arguments: "help [command]".
  std::string Use{};
  std::string Short{};
  // Shown at the top of the command's help instead of Short when not empty.
  std::string Long{};
  // Further exact names that select the command.
  std::vector<std::string> Aliases{};
  // Left out of help, suggestions and completion, but still selectable.
  bool Hidden = false;
  // The action receives every word after the command path, flags included, unparsed.
  bool DisableFlagParsing = false;
  // Without an action the command shows its help.
  Action Run{};

  std::string Name() const;
  // The names from the root down to this command, separated by spaces.
  std::string CommandPath() const;
  FlagSet& Flags() { return flags_; }
  const FlagSet& Flags() const { return flags_; }
  void AddCommand(Command* child);
  const std::vector<Command*>& Commands() const { return children_; }
  Command* Parent() const { return parent_; }
  Command& Root();
  // The name or alias that selected this command in the current execution.
  const std::string& CalledAs() const { return calledAs_; }
  // Where this execution writes its output and its errors (std::cout and std::cerr outside one).
  std::ostream& Out();
  std::ostream& Err();

  // Tree state kept by AddCommand and Execute; not to be set by callers.
  FlagSet flags_{};
  Command* parent_ = nullptr;
  std::vector<Command*> children_{};
  std::vector<std::unique_ptr<Command>> builtins_{};
  std::string calledAs_{};
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
};

// Executes the tree for the process's arguments without the program name: finds the command,
// parses its flags, then shows help or runs the action. Help goes to `out`; errors, with usage
// where it helps, go to `err`. Returns the exit status: 0, or 1 on any failure.
int Execute(Command& root, const std::vector<std::string>& args, std::ostream& out,
            std::ostream& err);

}  // namespace vantorel::cli
