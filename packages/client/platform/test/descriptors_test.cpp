#include "packages/client/platform/descriptors.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace vantorel::platform {
namespace {

constexpr rlim_t kLowLimit = 64;

// Runs in a child started under a low soft limit: raises it and opens more
// descriptors than the low limit allows. The exit status tells which step
// failed.
[[noreturn]] void raiseInChild() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(10);
  limit.rlim_cur = kLowLimit;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(11);
  if (RaiseDescriptorLimit()) ::_exit(12);
  rlimit raised{};
  if (::getrlimit(RLIMIT_NOFILE, &raised) != 0) ::_exit(13);
  if (raised.rlim_cur != limit.rlim_max || raised.rlim_max != limit.rlim_max) ::_exit(14);
  for (rlim_t i = 0; i < 2 * kLowLimit; ++i) {
    if (::dup(0) < 0) ::_exit(15);
  }
  ::_exit(0);
}

TEST(DescriptorLimitTest, RaisesALowSoftLimitToTheHardLimit) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 4 * kLowLimit) GTEST_SKIP() << "hard limit too low to show a raise";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) raiseInChild();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vantorel::platform
