#include "packages/client/logging/logging.hpp"

#include <gtest/gtest.h>

#include <regex>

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

// Printable means a letter, mark, number, punctuation or symbol, or the
// ASCII space; everything else beyond ASCII is quoted and escaped, \u with
// four hexadecimal digits in the first plane and \U with eight beyond it.
TEST(LoggingTest, QuotesAndEscapesNonPrintableCodePoints) {
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"unassigned, first plane", "a\u0378b", "\"a\\u0378b\""},
      {"noncharacter U+FFFF", "\xef\xbf\xbf", "\"\\uffff\""},
      {"unassigned, supplementary plane", "x\U0001FFF0", "\"x\\U0001fff0\""},
      {"unassigned, plane 3 beyond its last block", "\U0003FFFD", "\"\\U0003fffd\""},
      {"private use", "\uE000", "\"\\ue000\""},
      {"supplementary private use", "\U000F0000", "\"\\U000f0000\""},
      {"byte order mark", "\uFEFFhost", "\"\\ufeffhost\""},
      {"format, supplementary", "\U000E0001", "\"\\U000e0001\""},
      {"line separator", "a\u2028b", "\"a\\u2028b\""},
      {"paragraph separator", "\u2029", "\"\\u2029\""},
      {"ideographic space", "a\u3000b", "\"a\\u3000b\""},
      {"C1 control", "\xc2\x85", "\"\\u0085\""},
      {"encoded surrogate is invalid UTF-8", "\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
      {"overlong encoding", "\xc0\xaf", "\"\\xc0\\xaf\""},
      {"truncated sequence", "ok\xe4\xb8", "\"ok\\xe4\\xb8\""},
      {"emoji", "\U0001F600\U0001F44D", "\U0001F600\U0001F44D"},
      {"CJK", "\u4E16\u754C.example", "\u4E16\u754C.example"},
      {"CJK extension B", "\U00020000", "\U00020000"},
      {"combining mark", "e\u0301", "e\u0301"},
      {"symbol and punctuation", "\u20AC\u00BF", "\u20AC\u00BF"},
      {"printable with a space is quoted, not escaped", "\u00E9 \U0001F600",
       "\"\u00E9 \U0001F600\""},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteIfNeeded(c.in), c.out) << c.what;
}

TEST(LoggingDeathTest, FatalWritesTheLineAndExitsWithOne) {
  EXPECT_EXIT(Fatal("Failed to open log file: boom"), ::testing::ExitedWithCode(1),
              "Failed to open log file: boom");
}

}  // namespace
}  // namespace vantorel::logging
