/*
 * Checks shell completion on three levels. The hidden commands __complete and __completeNoDesc are
 * run in process and their candidate lists compared, then the generated scripts are searched for
 * the calls back into the program. Finally the scripts are given to real shells: bash runs its
 * script against the sample program, while zsh and fish only check the syntax of theirs. The shell
 * tests share a fixture that puts the program on the PATH under the name the scripts expect.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "packages/client/cli/command.hpp"
#include "packages/client/cli/test/sample_tree.hpp"

namespace vantorel::cli {
namespace {

// Runs one command line on a new tree and returns its standard output. Standard error must stay
// empty, so this suits only command lines that report no error there.
std::string execute(const std::vector<std::string>& args, int expectedStatus = 0) {
  sample::SampleTree tree;
  std::ostringstream out, err;
  EXPECT_EQ(Execute(tree.Root, args, out, err), expectedStatus);
  EXPECT_EQ(err.str(), "");
  return out.str();
}

TEST(CompleteTest, Candidates) {
  // The last word is the one being completed, and an empty one stands for a cursor after a space.
  // In "-hn" the final n still needs a value, so the following "-" is that value and nothing is
  // offered. In "-dn" the n is already the value of d, so "--h" is completed as a flag. The list
  // ends in a line with a colon and a number, which is 1 in the row with an unknown command.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"__complete", ""},
       "completion\tGenerate the autocompletion script for the specified shell\n"
       "help\tHelp about any command\n"
       "install\tInstall the service\n"
       "register\tRegister the client to the server\n"
       "remove\tRemove the service\n"
       "run\tRun the reverse proxy server\n"
       ":0\n"},
      {{"__completeNoDesc", "r"}, "register\nremove\nrun\n:0\n"},
      {{"__completeNoDesc", "-t", "--name", "x", "i"}, "install\n:0\n"},
      {{"__completeNoDesc", "completion", ""}, "bash\nfish\npowershell\nzsh\n:0\n"},
      {{"__complete", "install", "--n"}, "--name\tThe name of the service\n:0\n"},
      {{"__completeNoDesc", "install", "-"}, "--description\n-d\n--help\n-h\n--name\n-n\n:0\n"},
      {{"__completeNoDesc", "-"}, "--help\n-h\n--toggle\n-t\n:0\n"},
      {{"__completeNoDesc", "install", "--name", ""}, ":0\n"},
      {{"__completeNoDesc", "install", "-hn", "-"}, ":0\n"},
      {{"__completeNoDesc", "install", "-dn", "--h"}, "--help\n:0\n"},
      {{"__completeNoDesc", "run", ""}, ":0\n"},
      {{"__completeNoDesc", "nosuch", ""}, ":1\n"},
      {{"__completeNoDesc"}, "completion\nhelp\ninstall\nregister\nremove\nrun\n:0\n"},
  };
  for (const auto& [args, out] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_EQ(execute(args), out);
  }
}

TEST(CompletionScriptTest, EveryShellCallsBackTheProgram) {
  for (std::string shell : {"bash", "zsh", "fish", "powershell"}) {
    SCOPED_TRACE(shell);
    std::string script = execute({"completion", shell});
    EXPECT_NE(script.find("windows-client completion " + shell), std::string::npos);
    // The trailing space matters: without it the search would also match __completeNoDesc.
    EXPECT_NE(script.find("__complete "), std::string::npos);
    EXPECT_EQ(script.find("__completeNoDesc"), std::string::npos);
    EXPECT_NE(execute({"completion", shell, "--no-descriptions"}).find("__completeNoDesc "),
              std::string::npos);
  }
}

// Runs `command` in a shell and returns its standard output.
std::string capture(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  // No test expects empty output, so a shell that could not be started shows up as a failed
  // comparison.
  if (pipe == nullptr) return output;
  std::array<char, 4096> buffer;
  for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) {
    output.append(buffer.data(), n);
  }
  ::pclose(pipe);
  return output;
}

// The sample program installed as "windows-client" in a folder of its own, and the completion
// driven from real shells against it.
class ShellCompletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One folder per test and process, as ctest may run the tests side by side.
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("cli_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
            "_" + std::to_string(::getpid()));
    // Leftovers from an earlier process with the same number would make creating the link fail.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // The link's name is what bash finds on the PATH and what the script registers its completion
    // for.
    std::filesystem::create_symlink(CLI_SAMPLE_APP, dir_ / "windows-client");
  }
  // Removes the link itself, not the program it points to.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The candidates that bash offers for `line` with the cursor at its end, one a line.
  std::string bashCandidates(const std::string& line, const std::string& loadFlags = "") {
    // The driver does by hand what bash does on a Tab press. It cuts the function name out of the
    // registration, so "complete -F f windows-client" becomes "f", sets the line and the cursor
    // position, and calls the function. With no candidates printf still prints one line break,
    // which is why such cases expect "\n". The temporary stream closes the file at the end of the
    // statement, before bash reads it.
    std::string driver = (dir_ / "driver.bash").string();
    std::ofstream(driver) << "source <(windows-client completion bash " << loadFlags << ")\n"
                          << "registration=$(complete -p windows-client)\n"
                          << "function=${registration#*-F }\n"
                          << "COMP_LINE=$1\n"
                          << "COMP_POINT=${#COMP_LINE}\n"
                          << "\"${function%% *}\"\n"
                          << "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
    // The single quotes preserve a trailing space in the line, which decides whether a new word is
    // completed; the line must not contain a single quote itself.
    return capture("PATH='" + dir_.string() + "':\"$PATH\" bash --noprofile --norc '" + driver +
                   "' '" + line + "'");
  }

  std::filesystem::path dir_;
};

TEST_F(ShellCompletionTest, BashOffersCommandsAndFlags) {
  const std::pair<std::string, std::string> cases[] = {
      {"windows-client i", "install\n"},
      {"windows-client ", "completion\nhelp\ninstall\nregister\nremove\nrun\n"},
      {"windows-client -t r", "register\nremove\nrun\n"},
      {"windows-client completion ", "bash\nfish\npowershell\nzsh\n"},
      {"windows-client install --n", "--name\n"},
      {"windows-client install --name ", "\n"},
      {"windows-client nosuch ", "\n"},
  };
  for (const auto& [line, candidates] : cases) {
    EXPECT_EQ(bashCandidates(line), candidates) << line;
  }
  EXPECT_EQ(bashCandidates("windows-client install -", "--no-descriptions"),
            "--description\n-d\n--help\n-h\n--name\n-n\n");
}

TEST_F(ShellCompletionTest, OtherShellsParseTheirScripts) {
  const std::pair<std::string, std::string> shells[] = {{"zsh", "zsh -n"}, {"fish", "fish -n"}};
  for (const auto& [shell, check] : shells) {
    // Shells that are not installed are skipped, so the test also passes where neither is present.
    if (std::system(("command -v " + shell + " >/dev/null 2>&1").c_str()) != 0) continue;
    std::string script = (dir_ / ("script." + shell)).string();
    std::ofstream(script) << execute({"completion", shell});
    // With -n the shell parses the script without running it.
    EXPECT_EQ(std::system((check + " '" + script + "'").c_str()), 0) << shell;
  }
}

}  // namespace
}  // namespace vantorel::cli
