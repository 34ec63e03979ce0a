#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "packages/client/cli/command.hpp"

namespace vantorel::cli {

// Shell completion: the scripts that the "completion" commands print, and the hidden commands
// the scripts call back for candidates. The exchange: the script runs
//   <program> __complete <words after the program name...> <word being completed>
// (or __completeNoDesc for no descriptions), which prints one candidate a line, as
// "name<TAB>description" or just "name", then a last line ":<directive>": ":0" to offer the
// candidates (file names when there are none), ":1" to offer nothing.

inline constexpr std::string_view kCompleteCommand = "__complete";
inline constexpr std::string_view kCompleteNoDescCommand = "__completeNoDesc";

enum class Shell { kBash, kZsh, kFish, kPowerShell };

// The completion script for `program` in `shell`.
std::string CompletionScript(Shell shell, std::string_view program, bool descriptions);

// The "completion" command of `program` with one subcommand per shell.
std::unique_ptr<Command> NewCompletionCommand(std::string_view program);

}  // namespace vantorel::cli
