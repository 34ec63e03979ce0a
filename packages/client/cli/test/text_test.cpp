#include "packages/client/cli/text.hpp"

#include <gtest/gtest.h>

namespace vantorel::cli {
namespace {

TEST(TextTest, Quote) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"instal", "\"instal\""},
      {"say \"hi\" \\o/ it's", "\"say \\\"hi\\\" \\\\o/ it's\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\0\x1b[2J\x7f", 6), "\"\\x00\\x1b[2J\\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xff|\xc3|\xed\xa0\x80|\xc0\xaf", "\"\\xff|\\xc3|\\xed\\xa0\\x80|\\xc0\\xaf\""},
      {"\xc2\x85|\xc2\xa0|\xe2\x80\xae|\xef\xbb\xbf", "\"\\u0085|\\u00a0|\\u202e|\\ufeff\""},
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},
  };
  for (const auto& [input, quoted] : cases) EXPECT_EQ(Quote(input), quoted);
}

TEST(TextTest, QuoteRuneAndBackquoteList) {
  EXPECT_EQ(QuoteRune("x"), "'x'");
  EXPECT_EQ(QuoteRune("'"), "'\\''");
  EXPECT_EQ(QuoteRune("\""), "'\"'");
  EXPECT_EQ(QuoteRune("\xc3\xa9"), "'\xc3\xa9'");
  EXPECT_EQ(QuoteRune("\x1b"), "'\\x1b'");

  EXPECT_EQ(BackquoteList({"nosuch"}), "[`nosuch`]");
  EXPECT_EQ(BackquoteList({"a b", "\tc", "d`e", "f\ng", "\xff"}),
            "[`a b` `\tc` \"d`e\" \"f\\ng\" \"\\xff\"]");
  EXPECT_EQ(BackquoteList({}), "[]");
}

TEST(TextTest, DistanceIgnoringCase) {
  const std::tuple<std::string, std::string, std::size_t> cases[] = {
      {"install", "instal", 1}, {"install", "INSTALL", 0}, {"run", "re", 2},
      {"", "abc", 3},           {"kitten", "sitting", 3},  {"\xc3\xa9t\xc3\xa9", "ete", 2},
  };
  for (const auto& [a, b, distance] : cases) {
    EXPECT_EQ(DistanceIgnoringCase(a, b), distance) << a << " / " << b;
    EXPECT_EQ(DistanceIgnoringCase(b, a), distance) << b << " / " << a;
  }
}

}  // namespace
}  // namespace vantorel::cli
