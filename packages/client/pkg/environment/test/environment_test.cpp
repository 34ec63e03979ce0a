#include "packages/client/pkg/environment/environment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "packages/client/platform/environment.hpp"

#ifdef _WIN32
#include <windows.h>

#include "packages/client/platform/windows_text.hpp"
#endif

namespace vantorel::environment {
namespace {

// Sets (or with nullopt removes) a variable in the process environment. On
// Windows through the C runtime, which keeps the system's UTF-16 environment
// and its own narrow copy (in the ANSI code page) in step, as they are when a
// parent process hands the variable over; the runtime removes a variable set
// empty, so an empty value goes to the system's environment alone.
void setVariable(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  std::wstring wideName = platform::Widen(name);
  ASSERT_EQ(_wputenv((wideName + L"=" + platform::Widen(value.value_or(""))).c_str()), 0);
  if (value && value->empty()) {
    ASSERT_TRUE(SetEnvironmentVariableW(wideName.c_str(), L""));
  }
#else
  if (value) {
    ASSERT_EQ(::setenv(name.c_str(), value->c_str(), 1), 0);
  } else {
    ASSERT_EQ(::unsetenv(name.c_str()), 0);
  }
#endif
}

// Characters outside any one ANSI code page: Latin with diacritics, Cyrillic,
// CJK and one beyond the Basic Multilingual Plane.
constexpr const char* kNonAscii =
    "cl\xC3\xA9-\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87-\xE9\x8D\xB5-\xF0\x9F\x94\x91";

TEST(EnvironmentTest, ValuesArriveAsUtf8Unchanged) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> looked;  // what LookupEnv gives
    std::string required;               // what RequireValue gives, or its error
  };
  const std::string name = "VANTOREL_ENVIRONMENT_TEST";
  const Case cases[] = {
      {kNonAscii, kNonAscii, kNonAscii},
      {"plain-ascii", "plain-ascii", "plain-ascii"},
      {"", "", "VANTOREL_ENVIRONMENT_TEST is not set"},
      {std::nullopt, std::nullopt, "VANTOREL_ENVIRONMENT_TEST is not set"},
  };
  OsService service;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    setVariable(name, c.value);
    EXPECT_EQ(platform::LookupEnv(name), c.looked);
    auto required = service.RequireValue(name);
    EXPECT_EQ(required.ok() ? *required : required.error().Message(), c.required);
  }
  setVariable(name, std::nullopt);
}

TEST(EnvironmentTest, LongValuesAreReadWhole) {
  std::string value;
  for (int i = 0; i < 2000; ++i) value += "\xC3\xA9x";
  setVariable("VANTOREL_ENVIRONMENT_TEST", value);
  std::optional<std::string> read = platform::LookupEnv("VANTOREL_ENVIRONMENT_TEST");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), value.size());
  EXPECT_TRUE(*read == value);
  setVariable("VANTOREL_ENVIRONMENT_TEST", std::nullopt);
}

}  // namespace
}  // namespace vantorel::environment
