#include "packages/client/cli/command.hpp"

#include <algorithm>
#include <iostream>
#include <optional>
#include <set>

#include "packages/client/cli/completion.hpp"
#include "packages/client/cli/text.hpp"

namespace vantorel::cli {
namespace {

using errors::Error;

// A subcommand is suggested for a mistyped word within this many edits.
constexpr std::size_t kSuggestionDistance = 2;
// Command names in "Available Commands" are padded to at least this width.
constexpr std::size_t kMinimumNameWidth = 11;

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::string trimRight(std::string_view text) {
  std::size_t end = text.find_last_not_of(" \t\n\r\v\f");
  return std::string(end == std::string_view::npos ? "" : text.substr(0, end + 1));
}

Command* childNamed(const Command& parent, std::string_view word) {
  for (Command* child : parent.Commands()) {
    if (child->Name() == word ||
        std::find(child->Aliases.begin(), child->Aliases.end(), word) != child->Aliases.end()) {
      return child;
    }
  }
  return nullptr;
}

// The subcommands shown in help and offered by completion, in the order they were added.
std::vector<const Command*> listedChildren(const Command& command) {
  std::vector<const Command*> listed;
  for (const Command* child : command.Commands()) {
    if (!child->Hidden) listed.push_back(child);
  }
  return listed;
}

bool isParserHelp(const Command& command) {
  const Command* parent = command.Parent();
  return parent != nullptr && command.Name() == "help" &&
         std::any_of(parent->builtins_.begin(), parent->builtins_.end(),
                     [&](const auto& builtin) { return builtin.get() == &command; });
}

// The long and short names of the flags that take a value anywhere in the tree, so that the
// search for the command word can skip their values.
struct ValueFlags {
  std::set<std::string, std::less<>> names;
  std::set<std::string, std::less<>> shorthands;
};

void collectValueFlags(const Command& command, ValueFlags& out) {
  for (const FlagSet::Flag& flag : command.Flags().All()) {
    if (!flag.TakesValue()) continue;
    out.names.insert(flag.Name);
    if (!flag.Shorthand.empty()) out.shorthands.insert(flag.Shorthand);
  }
  for (const Command* child : command.Commands()) collectValueFlags(*child, out);
}

// Whether `arg`, a flag, leaves its value to the next word: "--name" or "-n", "-tn" (but not
// "--name=x" or "-nOther").
bool awaitsValue(std::string_view arg, const ValueFlags& flags) {
  if (startsWith(arg, "--")) {
    return arg.find('=') == std::string_view::npos && flags.names.count(arg.substr(2)) > 0;
  }
  for (std::string_view group = arg.substr(1); !group.empty();) {
    std::string_view shorthand = group.substr(0, FirstCharacterLength(group));
    group.remove_prefix(shorthand.size());
    if (flags.shorthands.count(shorthand) > 0) return group.empty();
  }
  return false;
}

bool isFlag(std::string_view arg) { return arg.size() > 1 && arg[0] == '-'; }

// The index of the first word that is neither a flag nor a flag's value; after "--" every
// argument is a word.
std::optional<std::size_t> firstWord(const std::vector<std::string>& args,
                                     const ValueFlags& flags) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") {
      if (i + 1 < args.size()) return i + 1;
      return std::nullopt;
    }
    if (!isFlag(args[i])) return i;
    if (awaitsValue(args[i], flags)) ++i;
  }
  return std::nullopt;
}

struct Selection {
  Command* command;
  std::vector<std::string> rest;  // the arguments without the command path
  // A word that names no subcommand of `command`, which has no action to take it as argument.
  std::optional<std::string> unknown;
};

// Follows the command words from the root: each level's first word that is not a flag names a
// subcommand exactly. Flags anywhere are left in `rest` for the selected command.
Selection selectCommand(Command& root, std::vector<std::string> args) {
  ValueFlags flags;
  collectValueFlags(root, flags);
  Command* command = &root;
  root.calledAs_ = root.Name();
  while (!command->DisableFlagParsing && !command->Commands().empty()) {
    std::optional<std::size_t> index = firstWord(args, flags);
    if (!index) break;
    Command* child = childNamed(*command, args[*index]);
    if (child == nullptr) {
      if (!command->Run) {
        std::string word = args[*index];
        return {command, std::move(args), std::move(word)};
      }
      break;
    }
    child->calledAs_ = args[*index];
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(*index));
    command = child;
  }
  return {command, std::move(args), std::nullopt};
}

std::string suggestions(const Command& command, std::string_view word) {
  std::string lowerWord = ToLower(word);
  std::string lines;
  for (const Command* child : listedChildren(command)) {
    if (isParserHelp(*child)) continue;
    if (DistanceIgnoringCase(child->Name(), word) <= kSuggestionDistance ||
        startsWith(ToLower(child->Name()), lowerWord)) {
      lines += "\t" + child->Name() + "\n";
    }
  }
  return lines.empty() ? "" : "\n\nDid you mean this?\n" + lines;
}

std::string usageText(const Command& command) {
  std::string path = command.CommandPath();
  std::vector<const Command*> listed = listedChildren(command);
  std::sort(listed.begin(), listed.end(),
            [](const Command* a, const Command* b) { return a->Name() < b->Name(); });

  std::string text = "Usage:\n";
  // The words that Use gives after the name describe the arguments for the reader of the
  // source; the usage line shows the path and "[flags]" alone.
  if (command.Run) text += "  " + path + " [flags]\n";
  if (!listed.empty()) {
    text += "  " + path + " [command]\n";
    std::size_t width = kMinimumNameWidth;
    for (const Command* child : listed) width = std::max(width, child->Name().size());
    text += "\nAvailable Commands:\n";
    for (const Command* child : listed) {
      text += "  " + child->Name() + std::string(width - child->Name().size() + 1, ' ') +
              child->Short + "\n";
    }
  }
  if (!command.Flags().All().empty()) text += "\nFlags:\n" + command.Flags().Usages();
  if (!listed.empty()) {
    text += "\nUse \"" + path + " [command] --help\" for more information about a command.\n";
  }
  return text;
}

std::string helpText(const Command& command) {
  std::string description = trimRight(command.Long.empty() ? command.Short : command.Long);
  return (description.empty() ? "" : description + "\n\n") + usageText(command);
}

int unknownCommand(const Command& command, const std::string& word, std::ostream& err) {
  err << "Error: unknown command " << Quote(word) << " for " << Quote(command.CommandPath())
      << suggestions(command, word) << "\n"
      << "Run '" << command.CommandPath() << " --help' for usage.\n";
  return 1;
}

// Follows the words from the root as command names. A first word that names no command is an
// unknown topic; once a subcommand is found, words that name none of its own subcommands are
// ignored, as the subcommand itself would ignore them.
Error showHelpTopic(Command& self, const std::vector<std::string>& args) {
  Command* target = &self.Root();
  for (const std::string& word : args) {
    Command* child = childNamed(*target, word);
    if (child == nullptr && target == &self.Root()) {
      self.Err() << "Unknown help topic " << BackquoteList(args) << "\n" << usageText(self.Root());
      return {};
    }
    if (child == nullptr) break;
    target = child;
  }
  self.Out() << helpText(*target);
  return {};
}

// Prints the candidates for the last word of `args` after the words before it.
Error complete(Command& self, const std::vector<std::string>& args) {
  std::ostream& out = self.Out();
  bool descriptions = self.CalledAs() != kCompleteNoDescCommand;
  std::vector<std::string> words = args;
  std::string current;
  if (!words.empty()) {
    current = std::move(words.back());
    words.pop_back();
  }
  Selection selection = selectCommand(self.Root(), words);
  if (selection.unknown) {
    out << ":1\n";
    return {};
  }
  const Command& command = *selection.command;
  auto offer = [&](const std::string& name, const std::string& description) {
    out << name << (descriptions && !description.empty() ? "\t" + description : "") << "\n";
  };

  ValueFlags valueFlags;
  collectValueFlags(command, valueFlags);
  bool valueExpected = !selection.rest.empty() && isFlag(selection.rest.back()) &&
                       awaitsValue(selection.rest.back(), valueFlags);
  if (valueExpected) {
    // Flag values are free text: nothing to offer.
  } else if (startsWith(current, "-")) {
    if (!command.DisableFlagParsing) {
      std::vector<const FlagSet::Flag*> flags;
      for (const FlagSet::Flag& flag : command.Flags().All()) flags.push_back(&flag);
      std::sort(flags.begin(), flags.end(),
                [](const auto* a, const auto* b) { return a->Name < b->Name; });
      for (const FlagSet::Flag* flag : flags) {
        if (startsWith("--" + flag->Name, current)) offer("--" + flag->Name, flag->Usage);
        if (!flag->Shorthand.empty() && startsWith("-" + flag->Shorthand, current)) {
          offer("-" + flag->Shorthand, flag->Usage);
        }
      }
    }
  } else {
    std::vector<const Command*> listed = listedChildren(command);
    std::sort(listed.begin(), listed.end(),
              [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
    for (const Command* child : listed) {
      if (startsWith(child->Name(), current)) offer(child->Name(), child->Short);
    }
  }
  out << ":0\n";
  return {};
}

// Links the parser's own commands under the root, once, leaving alone any that the tree
// already defines.
void addBuiltins(Command& root) {
  if (!root.builtins_.empty()) return;
  auto adopt = [&root](std::unique_ptr<Command> command) {
    if (childNamed(root, command->Name()) != nullptr) return;
    root.AddCommand(command.get());
    root.builtins_.push_back(std::move(command));
  };
  adopt(std::make_unique<Command>(Command{
      .Use = "help [command]",
      .Short = "Help about any command",
      .Long = "Shows the help of the command named by the words after help,\nor of " + root.Name() +
              " itself when there are none.",
      .Run = showHelpTopic,
  }));
  adopt(NewCompletionCommand(root.Name()));
  adopt(std::make_unique<Command>(Command{
      .Use = std::string(kCompleteCommand) + " [words...] word",
      .Short = "Complete a command line for the shell's completion script",
      .Aliases = {std::string(kCompleteNoDescCommand)},
      .Hidden = true,
      .DisableFlagParsing = true,
      .Run = complete,
  }));
}

// Gives every command of the tree the flag -h, --help unless it has its own or parses no flags.
void addHelpFlags(Command& command) {
  FlagSet& flags = command.Flags();
  if (flags.Lookup("help") == nullptr && !command.DisableFlagParsing) {
    flags.Bool("help", flags.LookupShorthand("h") == nullptr ? "h" : "", false,
               "help for " + command.Name());
  }
  for (Command* child : command.Commands()) addHelpFlags(*child);
}

bool helpRequested(const Command& command) {
  const FlagSet::Flag* help = command.Flags().Lookup("help");
  return help != nullptr && help->Kind == FlagSet::Type::kBool && command.Flags().GetBool("help");
}

int run(Command& root, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Selection selection = selectCommand(root, args);
  if (selection.unknown) return unknownCommand(*selection.command, *selection.unknown, err);
  Command& command = *selection.command;
  std::vector<std::string> words = std::move(selection.rest);
  if (!command.DisableFlagParsing) {
    auto parsed = command.Flags().Parse(words);
    if (!parsed.ok()) {
      err << "Error: " << parsed.error().Message() << "\n" << usageText(command) << "\n";
      return 1;
    }
    words = std::move(*parsed);
    if (helpRequested(command)) {
      out << helpText(command);
      return 0;
    }
  }
  if (!command.Run) {
    out << helpText(command);
    return 0;
  }
  if (Error error = command.Run(command, words)) {
    err << "Error: " << error.Message() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

std::string Command::Name() const { return Use.substr(0, Use.find(' ')); }

std::string Command::CommandPath() const {
  return parent_ == nullptr ? Name() : parent_->CommandPath() + " " + Name();
}

void Command::AddCommand(Command* child) {
  child->parent_ = this;
  children_.push_back(child);
}

Command& Command::Root() { return parent_ == nullptr ? *this : parent_->Root(); }

std::ostream& Command::Out() {
  Command& root = Root();
  return root.out_ != nullptr ? *root.out_ : std::cout;
}

std::ostream& Command::Err() {
  Command& root = Root();
  return root.err_ != nullptr ? *root.err_ : std::cerr;
}

int Execute(Command& root, const std::vector<std::string>& args, std::ostream& out,
            std::ostream& err) {
  addBuiltins(root);
  addHelpFlags(root);
  root.out_ = &out;
  root.err_ = &err;
  int status = run(root, args, out, err);
  out.flush();
  err.flush();
  root.out_ = nullptr;
  root.err_ = nullptr;
  return status;
}

}  // namespace vantorel::cli
