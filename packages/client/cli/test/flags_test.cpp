/*
 * Tests FlagSet on its own, without a command tree. Each test starts from the same five sample
 * flags, which cover the three types, flags with and without a shorthand, and a boolean that
 * defaults to true. The tests go through parsing and its error messages, the accepted boolean
 * spellings, the reset between two parses, the help lines and the exceptions for misuse.
 */
#include "packages/client/cli/flags.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vantorel::cli {
namespace {

FlagSet sampleFlags() {
  FlagSet flags;
  flags.Bool("verbose", "v", false, "Say more");
  flags.String("output", "o", "", "Where to write");
  flags.Int("count", "c", 3, "Times to try");
  flags.Bool("dry-run", "", false, "Only show what would be done");
  flags.Bool("color", "", true, "Use colors");
  return flags;
}

// The defaults repeat those of sampleFlags, so a row names only what its arguments change; the two
// must be kept in step. Rows that expect an error leave out the rest.
struct ParseCase {
  std::vector<std::string> args;
  std::string error{};  // empty when parsing succeeds
  std::vector<std::string> words{};
  bool verbose = false;
  std::string output{};
  std::int64_t count = 3;
  bool dryRun = false;
};

TEST(FlagSetTest, Parse) {
  // Only the last letter of a group can take the next word: "-vc 5 a" sets v, gives 5 to c and
  // leaves a. A boolean takes its value only after "=", so "-v true" leaves true as a word. After
  // the first "--" everything is a word, even a second "--". The two bytes of \xc3\xa9 are one
  // character and are reported together.
  const ParseCase cases[] = {
      {{"-vc", "5", "a"}, "", {"a"}, true, "", 5},
      {{"a", "-c=-2", "b"}, "", {"a", "b"}, false, "", -2},
      {{"--count", "-7"}, "", {}, false, "", -7},
      {{"--count=+8", "-o", "--verbose"}, "", {}, false, "--verbose", 8},
      {{"-v", "true"}, "", {"true"}, true},
      {{"-v=false", "--dry-run=T"}, "", {}, false, "", 3, true},
      {{"-", "--", "-v", "--"}, "", {"-", "-v", "--"}},
      {{"--output=", "-vo", "x=y"}, "", {}, true, "x=y"},
      {{"--count=x"},
       "invalid argument \"x\" for \"-c, --count\" flag: parse error: \"x\" is not an integer"},
      {{"-c", "99999999999999999999"},
       "invalid argument \"99999999999999999999\" for \"-c, --count\" flag: parse error: "
       "\"99999999999999999999\" is out of range"},
      {{"--dry-run=maybe"},
       "invalid argument \"maybe\" for \"--dry-run\" flag: parse error: \"maybe\" is not a "
       "boolean"},
      {{"-v", "-o"}, "flag needs an argument: 'o' in -o"},
      {{"-vo"}, "flag needs an argument: 'o' in -o"},
      {{"--output"}, "flag needs an argument: --output"},
      {{"-v\xc3\xa9"}, "unknown shorthand flag: '\xc3\xa9' in -\xc3\xa9"},
      {{"-'"}, "unknown shorthand flag: '\\'' in -'"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--no-such=1"}, "unknown flag: --no-such"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    FlagSet flags = sampleFlags();
    auto words = flags.Parse(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(words.ok());
      EXPECT_EQ(words.error().Message(), c.error);
      // The flag values are not checked after a failed parse.
      continue;
    }
    ASSERT_TRUE(words.ok()) << words.error().Message();
    EXPECT_EQ(*words, c.words);
    EXPECT_EQ(flags.GetBool("verbose"), c.verbose);
    EXPECT_EQ(flags.GetString("output"), c.output);
    EXPECT_EQ(flags.GetInt("count"), c.count);
    EXPECT_EQ(flags.GetBool("dry-run"), c.dryRun);
    // No row sets color, so it must keep its default of true.
    EXPECT_TRUE(flags.GetBool("color"));
  }
}

TEST(FlagSetTest, BooleanSpellings) {
  for (const char* text : {"1", "t", "T", "true", "TRUE", "True"}) {
    FlagSet flags = sampleFlags();
    ASSERT_TRUE(flags.Parse({std::string("--color=") + text}).ok()) << text;
    EXPECT_TRUE(flags.GetBool("color")) << text;
  }
  for (const char* text : {"0", "f", "F", "false", "FALSE", "False"}) {
    FlagSet flags = sampleFlags();
    ASSERT_TRUE(flags.Parse({std::string("--color=") + text}).ok()) << text;
    EXPECT_FALSE(flags.GetBool("color")) << text;
  }
  // "--color=" gives an empty value, which is an error and not the same as leaving the value out.
  for (const char* text : {"", "yes", "tRUE", "2"}) {
    FlagSet flags = sampleFlags();
    EXPECT_FALSE(flags.Parse({std::string("--color=") + text}).ok()) << text;
  }
}

TEST(FlagSetTest, ParseResetsToDefaultsAndTracksChanges) {
  FlagSet flags = sampleFlags();
  // The 3 equals the default of count, so Changed cannot be worked out by comparing values.
  ASSERT_TRUE(flags.Parse({"-c", "3", "-o", "x"}).ok());
  EXPECT_TRUE(flags.Changed("count")) << "set, even to its default";
  EXPECT_FALSE(flags.Changed("verbose"));
  EXPECT_FALSE(flags.Changed("no-such"));
  ASSERT_TRUE(flags.Parse({}).ok());
  EXPECT_FALSE(flags.Changed("output"));
  EXPECT_EQ(flags.GetString("output"), "");
}

// The longest entry, "  -o, --output string", has 21 characters, so the descriptions start after
// 24. False and empty defaults are not shown.
TEST(FlagSetTest, UsagesAlignSortAndShowDefaults) {
  EXPECT_EQ(sampleFlags().Usages(),
            "      --color           Use colors (default true)\n"
            "  -c, --count int       Times to try (default 3)\n"
            "      --dry-run         Only show what would be done\n"
            "  -o, --output string   Where to write\n"
            "  -v, --verbose         Say more\n");
}

TEST(FlagSetTest, MisuseByTheProgramThrows) {
  FlagSet flags = sampleFlags();
  EXPECT_THROW(flags.Bool("verbose", "", false, "again"), std::logic_error);
  EXPECT_THROW(flags.Bool("loud", "v", false, "shorthand taken"), std::logic_error);
  EXPECT_THROW(flags.Bool("loud", "lo", false, "two characters"), std::logic_error);
  EXPECT_THROW(flags.Bool("--loud", "", false, "dashes"), std::logic_error);
  // Reading a flag as the wrong type throws just like an unknown name, whereas Changed simply
  // answers false for an unknown one.
  EXPECT_THROW(flags.GetString("verbose"), std::logic_error);
  EXPECT_THROW(flags.GetBool("no-such"), std::logic_error);
}

}  // namespace
}  // namespace vantorel::cli
