#include "packages/windows-client/install/install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "packages/client/platform/files.hpp"
#include "packages/client/testing/test_ca.hpp"
#include "packages/windows-client/servicehost/systemd_service_host.hpp"

namespace vantorel::install {
namespace {

namespace fs = std::filesystem;

class InstallTest : public ::testing::Test {
 protected:
  InstallTest() : host_(units_.Path()) {}
  ~InstallTest() override { platform::SetExecutablePathForTesting(""); }

  std::string unit(const std::string& name) {
    return *platform::ReadFile(units_.Path() + "/" + name + ".service");
  }

  testing::TempDir units_;
  servicehost::SystemdServiceHost host_;
};

TEST_F(InstallTest, WritesAnEnabledRestartingNotifyUnitWithTheQuotedCommandLine) {
  struct Case {
    std::string executable;
    std::string execStart;
  };
  const Case cases[] = {
      {"/opt/agent/windows-client", "ExecStart=/opt/agent/windows-client run"},
      {"/opt/my agent/windows-client", "ExecStart=\"/opt/my agent/windows-client\" run"},
      {"/opt/100%/a$b", "ExecStart=/opt/100%%/a$$b run"},
  };
  for (const Case& c : cases) {
    platform::SetExecutablePathForTesting(c.executable);
    ASSERT_FALSE(Install({"VantorelProxy", "Vantorel Proxy Service"}, host_)) << c.executable;
    EXPECT_EQ(unit("VantorelProxy"),
              "[Unit]\nDescription=Vantorel Proxy Service\n\n[Service]\nType=notify\n" +
                  c.execStart +
                  "\nRestart=on-failure\nRestartSec=5\nLimitNOFILE=65536\n"
                  "\n[Install]\nWantedBy=multi-user.target\n");
    fs::path link = fs::path(units_.Path()) / "multi-user.target.wants" / "VantorelProxy.service";
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), fs::path(units_.Path()) / "VantorelProxy.service");
    ASSERT_FALSE(Remove("VantorelProxy", host_));
    EXPECT_FALSE(fs::exists(link));
    EXPECT_FALSE(fs::exists(fs::path(units_.Path()) / "VantorelProxy.service"));
  }
}

TEST_F(InstallTest, SecondInstallFailsAndLeavesTheFirst) {
  platform::SetExecutablePathForTesting("/opt/agent/windows-client");
  ASSERT_FALSE(Install({"Other", "First"}, host_));
  auto err = Install({"Other", "Second"}, host_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "service Other already exists");
  EXPECT_NE(unit("Other").find("Description=First\n"), std::string::npos);
}

TEST_F(InstallTest, RemovingAMissingServiceFailsToOpenIt) {
  auto err = Remove("VantorelProxy", host_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "failed to open service: open " + units_.Path() +
                               "/VantorelProxy.service: no such file or directory");
}

TEST_F(InstallTest, AMissingUnitDirectoryFailsToConnect) {
  servicehost::SystemdServiceHost host(units_.Path() + "/missing");
  auto err = Install({"VantorelProxy", "x"}, host);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "failed to connect to service manager: open " + units_.Path() +
                               "/missing: no such file or directory");
}

}  // namespace
}  // namespace vantorel::install
