#include "packages/windows-client/cmd/root.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "packages/client/platform/files.hpp"
#include "packages/client/testing/test_ca.hpp"
#include "packages/windows-client/servicehost/systemd_service_host.hpp"

namespace vantorel::cmd {
namespace {

// The agent "installed" in a temporary directory, with its service manager's
// unit directory beside it.
class CommandLineTest : public ::testing::Test {
 protected:
  CommandLineTest() : host_(units_.Path()) {}

  struct Outcome {
    int status;
    std::string out;
    std::string err;
  };
  Outcome Run(std::vector<std::string> args) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int status = Execute(args, host_);
    return {status, ::testing::internal::GetCapturedStdout(),
            ::testing::internal::GetCapturedStderr()};
  }

  testing::InstallDir dir_;
  testing::TempDir units_;
  servicehost::SystemdServiceHost host_;
};

TEST_F(CommandLineTest, HelpAndErrorsReadExactly) {
  const std::string installUsage =
      "Usage:\n"
      "  windows-client install [flags]\n"
      "\n"
      "Flags:\n"
      "  -d, --description string   The description of the service (default \"Vantorel Proxy "
      "Service\")\n"
      "  -h, --help                 help for install\n"
      "  -n, --name string          The name of the service (default \"VantorelProxy\")\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"install", "--help"}, 0, "Install the service\n\n" + installUsage, ""},
      {{"instal"},
       1,
       "",
       "Error: unknown command \"instal\" for \"windows-client\"\n\nDid you mean this?\n"
       "\tinstall\n\nRun 'windows-client --help' for usage.\n"},
      {{"run", "--toggle"},
       1,
       "",
       "Error: unknown flag: --toggle\nUsage:\n  windows-client run [flags]\n\nFlags:\n"
       "  -h, --help   help for run\n\n"},
      {{"install", "--name"},
       1,
       "",
       "Error: flag needs an argument: --name\n" + installUsage + "\n"},
  };
  for (const Case& c : cases) {
    Outcome o = Run(c.args);
    EXPECT_EQ(o.status, c.status) << c.args[0];
    EXPECT_EQ(o.out, c.out) << c.args[0];
    EXPECT_EQ(o.err, c.err) << c.args[0];
  }
}

TEST_F(CommandLineTest, RootWithoutCommandShowsItsHelp) {
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"-t"}}) {
    Outcome o = Run(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_NE(o.out.find("\nUsage:\n  windows-client [command]\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("  -t, --toggle   Help message for toggle\n"), std::string::npos);
  }
}

TEST_F(CommandLineTest, RunAtAConsoleOpensTheLogFileAndDoesNothingElse) {
  ::unsetenv("INVOCATION_ID");
  std::string log = dir_.Path() + "/vantorel-proxy.log";
  ASSERT_FALSE(platform::ReplaceFile(log, "earlier line\n", 0644));
  Outcome o = Run({"run", "further", "words"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(*platform::ReadFile(log), "earlier line\n") << "appended to, never truncated";
}

TEST_F(CommandLineTest, InstallUnderAnotherNameThenRemoveFailsOnTheFixedName) {
  EXPECT_EXIT(Execute({"install", "--name", "Other"}, host_), ::testing::ExitedWithCode(0),
              "INFO Installing service...\n.*INFO Service installed successfully");
  EXPECT_TRUE(std::filesystem::exists(units_.Path() + "/Other.service"));
  EXPECT_EXIT(Execute({"remove"}, host_), ::testing::ExitedWithCode(1),
              "ERROR Failed to remove service error=\"failed to open service: ");
  EXPECT_EXIT(Execute({"install", "-n", "Other"}, host_), ::testing::ExitedWithCode(1),
              "ERROR Failed to install service error=\"service Other already exists\"");
}

}  // namespace
}  // namespace vantorel::cmd
