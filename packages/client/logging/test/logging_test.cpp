#include <gtest/gtest.h>

#include <regex>

#include "packages/client/logging/logging.hpp"
#include "packages/client/testing/log_capture.hpp"

namespace vantorel::logging {
namespace {

TEST(LoggingTest, PlainLineHasDateTimeAndOneLineFeed) {
  testing::LogCapture capture;
  Print("Running service");
  Print("already ends\n");
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  std::regex format(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Running service\n)");
  EXPECT_TRUE(std::regex_match(lines[0], format)) << lines[0];
  EXPECT_EQ(lines[1].substr(20), "already ends\n");
}

TEST(LoggingTest, StructuredLineHasLevelMessageAndAttributesInOrder) {
  testing::LogCapture capture;
  Error("unexpected control request", {{"cmd", 6}});
  Info("Created reverse proxy", {{"server_port", std::uint64_t{443}},
                                 {"target_url", "http://127.0.0.1:8080/base"},
                                 {"target_port", std::uint64_t{8080}}});
  Warn("loading the remote config failed", {{"error", errors::Error("dial tcp: refused")}});
  EXPECT_EQ(capture.Messages(), (std::vector<std::string>{
                                    "ERROR unexpected control request cmd=6",
                                    "INFO Created reverse proxy server_port=443 "
                                    "target_url=http://127.0.0.1:8080/base target_port=8080",
                                    "WARN loading the remote config failed "
                                    "error=\"dial tcp: refused\"",
                                }));
}

TEST(LoggingTest, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"k=v", "\"k=v\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "back\\slash"},
      {"line\nfeed\r\ttab", "\"line\\nfeed\\r\\ttab\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"nb\xc2\xa0sp", "\"nb\\u00a0sp\""},
      {"bad\xff", "\"bad\\xff\""},
      {"APP.Example:8443", "APP.Example:8443"},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteIfNeeded(c.in), c.out) << c.in;
}

TEST(LoggingDeathTest, FatalWritesTheLineAndExitsWithOne) {
  EXPECT_EXIT(Fatal("Failed to open log file: boom"), ::testing::ExitedWithCode(1),
              "Failed to open log file: boom");
}

}  // namespace
}  // namespace vantorel::logging
