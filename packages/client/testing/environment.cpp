/*
 * Changes process-wide settings for the length of a test and puts them back in destructors:
 * environment variables, a temporary directory and the executable path that the platform code
 * reports. ScopedProxyEnv is built from one ScopedEnv per proxy variable. As the environment
 * belongs to the whole process, scopes for the same variable must end in the reverse order of
 * their creation, or an older value is restored too early.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

#include "packages/client/platform/files.hpp"
#include "packages/client/testing/test_ca.hpp"

namespace vantorel::testing {
namespace {

#ifdef _WIN32
// The C runtime's setter also sets the process environment that the Win32
// API reads; an empty value removes the variable.
void setenv(const char* name, const char* value, int) { ::_putenv_s(name, value); }
void unsetenv(const char* name) { ::_putenv_s(name, ""); }

// Stands in for the POSIX function: the last six characters of the pattern are replaced in place,
// so a draw of 42 gives "000042". create_directory returns false for a name that already exists,
// which leads to another draw, up to 100 in all.
char* mkdtemp(char* pattern) {
  std::string text(pattern);
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%06u", static_cast<unsigned>(random() % 1000000));
    std::string name = text.substr(0, text.size() - 6) + digits;
    std::error_code ec;
    if (std::filesystem::create_directory(name, ec)) {
      std::copy(name.begin(), name.end(), pattern);
      return pattern;
    }
  }
  return nullptr;
}
#else
using ::mkdtemp;
using ::setenv;
using ::unsetenv;
#endif

}  // namespace

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Read before the change below, which may invalidate the pointer that getenv returned. previous_
  // stays empty when the variable was not set, and the destructor then removes it.
  if (const char* old = std::getenv(name_.c_str()); old != nullptr) previous_ = old;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedProxyEnv::ScopedProxyEnv(std::initializer_list<std::pair<std::string, std::string>> values)
    : ScopedProxyEnv(std::vector<std::pair<std::string, std::string>>(values)) {}

ScopedProxyEnv::ScopedProxyEnv(const std::vector<std::pair<std::string, std::string>>& values) {
  static const char* const kNames[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                       "http_proxy",  "NO_PROXY",    "no_proxy"};
  // All names are checked before the first variable is touched, so a throw leaves the environment
  // as it was. The comparison is case-sensitive.
  for (const auto& [name, value] : values) {
    if (std::find(std::begin(kNames), std::end(kNames), name) == std::end(kNames)) {
      throw std::invalid_argument("not a proxy variable: " + name);
    }
  }
  // One scope per name, so that each is restored to what it was before.
  for (const char* name : kNames) {
    // Stays empty for a name that was not given, which removes that variable, so proxy settings of
    // the machine do not reach the test. A name given twice takes its last value.
    std::optional<std::string> value;
    for (const auto& [given, text] : values) {
      if (given == name) value = text;
    }
    variables_.push_back(std::make_unique<ScopedEnv>(name, std::move(value)));
  }
}

ScopedProxyEnv::~ScopedProxyEnv() = default;

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vantorel-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("creating a temporary directory failed");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload reports failure without throwing, as a destructor must not throw;
  // whatever cannot be removed is left behind.
  std::filesystem::remove_all(path_, ignored);
}

const std::string& TempDir::Path() const { return path_; }

InstallDir::InstallDir() {
  platform::SetExecutablePathForTesting(platform::JoinPath(dir_.Path(), "windows-client"));
}

InstallDir::~InstallDir() { platform::SetExecutablePathForTesting(""); }

// Keeps only the permission bits, so a regular file's 0100600 becomes 0600. A result of 0 means
// either that stat failed or that no permission is set. Symbolic links are followed.
unsigned FileMode(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0;
}

}  // namespace vantorel::testing
