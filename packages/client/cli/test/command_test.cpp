/*
 * Runs whole command lines through Execute and compares the exit status, the text on both streams
 * and the actions that ran. Expected texts are assembled from shared constants: a help text is a
 * description followed by the usage, and a flag error is a message followed by that same usage.
 * The table cases each run on their own SampleTree, whose actions record themselves in Calls. Two
 * further tests cover a tree that is executed repeatedly and an action that returns an error. The
 * constants are initialized in the order they stand, so the table must come after the strings it
 * copies.
 */
#include "packages/client/cli/command.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "packages/client/cli/test/sample_tree.hpp"

namespace vantorel::cli {
namespace {

// SampleTree itself defines only install, register, remove, run and the toggle flag; completion,
// help and --help are added by the cli code. Commands are sorted by name, and their descriptions
// start two columns after the longest name, completion. A command with subcommands shows [command]
// in its usage line, one without shows [flags].
const std::string kRootUsage =
    "Usage:\n"
    "  windows-client [command]\n"
    "\n"
    "Available Commands:\n"
    "  completion  Generate the autocompletion script for the specified shell\n"
    "  help        Help about any command\n"
    "  install     Install the service\n"
    "  register    Register the client to the server\n"
    "  remove      Remove the service\n"
    "  run         Run the reverse proxy server\n"
    "\n"
    "Flags:\n"
    "  -h, --help     help for windows-client\n"
    "  -t, --toggle   Help message for toggle\n"
    "\n"
    "Use \"windows-client [command] --help\" for more information about a command.\n";

const std::string kRootHelp =
    "windows-client publishes one internal web application through an HTTPS\n"
    "reverse proxy, under the control of a central web service.\n"
    "\n" +
    kRootUsage;

// Flags are sorted by their long names, so -d comes before -h and -n. The longest entry, "-d,
// --description string", sets the column: every description starts three spaces after it. String
// defaults are shown in quotes.
const std::string kInstallUsage =
    "Usage:\n"
    "  windows-client install [flags]\n"
    "\n"
    "Flags:\n"
    "  -d, --description string   The description of the service (default \"Vantorel Proxy "
    "Service\")\n"
    "  -h, --help                 help for install\n"
    "  -n, --name string          The name of the service (default \"VantorelProxy\")\n";

// Install has no Long text, so its help opens with Short, followed by an empty line.
const std::string kInstallHelp = "Install the service\n\n" + kInstallUsage;

const std::string kRunUsage =
    "Usage:\n"
    "  windows-client run [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for run\n";

const std::string kCompletionHelp =
    "Prints a script that lets a shell complete the commands and flags of this program.\n"
    "The help of each shell's command tells how to load it.\n"
    "\n"
    "Usage:\n"
    "  windows-client completion [command]\n"
    "\n"
    "Available Commands:\n"
    "  bash        Generate the autocompletion script for bash\n"
    "  fish        Generate the autocompletion script for fish\n"
    "  powershell  Generate the autocompletion script for powershell\n"
    "  zsh         Generate the autocompletion script for zsh\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for completion\n"
    "\n"
    "Use \"windows-client completion [command] --help\" for more information about a "
    "command.\n";

// A flag without a shorthand is indented by six columns, so that its long name lines up with the
// others.
const std::string kBashHelp =
    "Prints the completion script for bash.\n"
    "\n"
    "Load it in the current shell with:\n"
    "\n"
    "  source <(windows-client completion bash)\n"
    "\n"
    "Usage:\n"
    "  windows-client completion bash [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help              help for bash\n"
    "      --no-descriptions   disable completion descriptions\n";

const std::string kHelpHelp =
    "Shows the help of the command named by the words after help,\n"
    "or of windows-client itself when there are none.\n"
    "\n"
    "Usage:\n"
    "  windows-client help [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for help\n";

// The word is inserted as given, so a case with control characters must pass the escaped form that
// the user sees. Suggestions bring their own line breaks: with them an empty line stands before
// "Run", without them "Run" follows directly on the next line.
std::string unknownCommand(const std::string& word, const std::string& suggestions) {
  return "Error: unknown command \"" + word + "\" for \"windows-client\"" + suggestions +
         "\nRun 'windows-client --help' for usage.\n";
}

// The usage already ends in a line break, so the last one here produces the empty line after it.
std::string flagError(const std::string& message, const std::string& usage) {
  return "Error: " + message + "\n" + usage + "\n";
}

// One command line and all it must cause. The table fills the fields by position, so their order
// matters. An empty calls list demands that no action ran.
struct Case {
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
  std::vector<std::string> calls;
};

const std::string kInstallDefaults =
    "install name=VantorelProxy description=Vantorel Proxy Service";

// Some rows pin down choices that are easy to break. In "--name install install" the first install
// is the value of --name and the second is the command, so the search for the command has to know
// which flags take values. An unknown help topic goes to standard error but still exits with 0.
// "re" suggests run although it is no prefix of it, so similar names count besides prefixes, and
// "RUN" shows that case is ignored. "hel" gets no suggestion, although help exists.
const Case kCases[] = {
    // Help on standard output.
    {{}, kRootHelp, "", 0, {}},
    {{"-t"}, kRootHelp, "", 0, {}},
    {{"--toggle=false", "-h"}, kRootHelp, "", 0, {}},
    {{"-th"}, kRootHelp, "", 0, {}},
    {{"install", "--help"}, kInstallHelp, "", 0, {}},
    {{"-h", "install", "--name", "Other"}, kInstallHelp, "", 0, {}},
    {{"help"}, kRootHelp, "", 0, {}},
    {{"help", "install"}, kInstallHelp, "", 0, {}},
    {{"completion"}, kCompletionHelp, "", 0, {}},
    {{"help", "completion", "bash"}, kBashHelp, "", 0, {}},
    {{"help", "nosuch"}, "", "Unknown help topic [`nosuch`]\n" + kRootUsage, 0, {}},
    {{"help", "nosuch", "install"},
     "",
     "Unknown help topic [`nosuch` `install`]\n" + kRootUsage,
     0,
     {}},
    // Words after a subcommand are ignored, as the subcommand ignores them.
    {{"help", "install", "x y"}, kInstallHelp, "", 0, {}},
    {{"help", "install", "extra", "words"}, kInstallHelp, "", 0, {}},
    {{"help", "completion", "bash", "extra"}, kBashHelp, "", 0, {}},
    {{"help", "completion", "nosuch"}, kCompletionHelp, "", 0, {}},
    // The usage line gives the command path and "[flags]", whatever Use says of arguments.
    {{"help", "--help"}, kHelpHelp, "", 0, {}},
    {{"help", "help"}, kHelpHelp, "", 0, {}},

    // Unknown command words, with and without suggestions.
    {{"instal"}, "", unknownCommand("instal", "\n\nDid you mean this?\n\tinstall\n"), 1, {}},
    {{"xyz"}, "", unknownCommand("xyz", ""), 1, {}},
    {{"re"},
     "",
     unknownCommand("re", "\n\nDid you mean this?\n\tregister\n\tremove\n\trun\n"),
     1,
     {}},
    {{"RUN"}, "", unknownCommand("RUN", "\n\nDid you mean this?\n\trun\n"), 1, {}},
    {{"Comp"}, "", unknownCommand("Comp", "\n\nDid you mean this?\n\tcompletion\n"), 1, {}},
    {{"hel"}, "", unknownCommand("hel", ""), 1, {}},
    {{"-t", "\x1b[31m"}, "", unknownCommand("\\x1b[31m", ""), 1, {}},
    {{"instal", "--bogus"},
     "",
     unknownCommand("instal", "\n\nDid you mean this?\n\tinstall\n"),
     1,
     {}},

    // Flag errors: the message, then the command's usage and an empty line.
    {{"run", "--toggle"}, "", flagError("unknown flag: --toggle", kRunUsage), 1, {}},
    {{"--toggle", "run"}, "", flagError("unknown flag: --toggle", kRunUsage), 1, {}},
    {{"install", "--name"}, "", flagError("flag needs an argument: --name", kInstallUsage), 1, {}},
    {{"install", "-n"}, "", flagError("flag needs an argument: 'n' in -n", kInstallUsage), 1, {}},
    {{"install", "-x"}, "", flagError("unknown shorthand flag: 'x' in -x", kInstallUsage), 1, {}},
    {{"install", "-hx"}, "", flagError("unknown shorthand flag: 'x' in -x", kInstallUsage), 1, {}},
    {{"install", "---name"}, "", flagError("bad flag syntax: ---name", kInstallUsage), 1, {}},
    {{"install", "--name=x", "--bogus=1"},
     "",
     flagError("unknown flag: --bogus", kInstallUsage),
     1,
     {}},
    {{"-t=maybe"},
     "",
     flagError("invalid argument \"maybe\" for \"-t, --toggle\" flag: parse error: \"maybe\" is "
               "not a boolean",
               kRootUsage),
     1,
     {}},

    // Actions, with flags before and after the command word and the words left over.
    {{"install"}, "", "", 0, {kInstallDefaults}},
    {{"install", "-n", "Other"},
     "",
     "",
     0,
     {"install name=Other description=Vantorel Proxy Service"}},
    {{"-n", "Other", "install"},
     "",
     "",
     0,
     {"install name=Other description=Vantorel Proxy Service"}},
    {{"--name", "install", "install"},
     "",
     "",
     0,
     {"install name=install description=Vantorel Proxy Service"}},
    {{"install", "-nOther", "--description=A b"},
     "",
     "",
     0,
     {"install name=Other description=A b"}},
    {{"install", "-n=Other", "-d", ""}, "", "", 0, {"install name=Other description="}},
    {{"install", "--description", "--name"},
     "",
     "",
     0,
     {"install name=VantorelProxy description=--name"}},
    {{"install", "--", "--name"}, "", "", 0, {kInstallDefaults + " --name"}},
    {{"--", "install"}, "", "", 0, {kInstallDefaults}},
    {{"run", "extra", "words"}, "", "", 0, {"run extra words"}},
    {{"run", "-", "install"}, "", "", 0, {"run - install"}},
    {{"register"}, "", "", 0, {"register"}},
    {{"remove"}, "", "", 0, {"remove"}},
};

TEST(ExecuteTest, CommandLines) {
  for (const Case& c : kCases) {
    std::string line;
    // Brackets keep empty arguments and those with spaces visible in a failure message, for
    // example " [install] [-d] []".
    for (const std::string& arg : c.args) line += " [" + arg + "]";
    SCOPED_TRACE("windows-client" + line);
    // A new tree for each case keeps Calls from carrying over the records of the case before.
    sample::SampleTree tree;
    std::ostringstream out, err;
    EXPECT_EQ(Execute(tree.Root, c.args, out, err), c.status);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
    EXPECT_EQ(tree.Calls, c.calls);
  }
}

// The second run must not see the name that the first one set, since parsing starts by resetting
// the flags.
TEST(ExecuteTest, RepeatedExecutionStartsFromTheDefaults) {
  sample::SampleTree tree;
  std::ostringstream out, err;
  EXPECT_EQ(Execute(tree.Root, {"install", "-n", "Other"}, out, err), 0);
  EXPECT_EQ(Execute(tree.Root, {"install"}, out, err), 0);
  EXPECT_EQ(Execute(tree.Root, {"--help"}, out, err), 0);
  EXPECT_EQ(tree.Calls,
            (std::vector<std::string>{"install name=Other description=Vantorel Proxy Service",
                                      kInstallDefaults}));
  // The two install runs print nothing, so the shared stream holds just the help of the third run.
  // Adding help and completion again on each run would list them more than once.
  EXPECT_EQ(out.str(), kRootHelp) << "the parser's commands are added once";
  EXPECT_EQ(err.str(), "");
}

TEST(ExecuteTest, ActionErrorFailsWithItsMessage) {
  sample::SampleTree tree;
  // Replaces the recording action that the constructor gave to Register, so Calls plays no part in
  // this test.
  tree.Register.Run = [](Command& command, const std::vector<std::string>&) {
    command.Out() << "asking\n";
    return errors::Error("registration failed: no key");
  };
  std::ostringstream out, err;
  EXPECT_EQ(Execute(tree.Root, {"register"}, out, err), 1);
  EXPECT_EQ(out.str(), "asking\n");
  // Unlike a flag error, a failed action is reported without the usage, and what it had already
  // written to standard output stays there.
  EXPECT_EQ(err.str(), "Error: registration failed: no key\n");
}

}  // namespace
}  // namespace vantorel::cli
