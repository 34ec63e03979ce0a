#include "packages/client/terminal/prompt.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace vantorel::terminal {
namespace {

struct Typed {
  std::string keys;
  std::string text;
  LineEditor::Outcome outcome;
};

TEST(LineEditorTest, EditsLikeAShellLine) {
  using O = LineEditor::Outcome;
  const Typed cases[] = {
      {"https://x\r", "https://x", O::kSubmitted},
      {"\r", "", O::kSubmitted},
      {"abd\x1b[Dc\r", "abcd", O::kSubmitted},        // left arrow, insert
      {"abc\x7f\x7f\r", "a", O::kSubmitted},          // backspace
      {"abc\x1b[H\x1b[3~\r", "bc", O::kSubmitted},    // home, delete
      {"abc\x01X\x05Y\r", "XabcY", O::kSubmitted},    // ctrl+a, ctrl+e
      {"one two\x17\r", "one ", O::kSubmitted},       // ctrl+w
      {"abc\x1b[D\x1b[D\x0b\r", "a", O::kSubmitted},  // ctrl+k
      {"caf\xc3\xa9\x7f\r", "caf", O::kSubmitted},    // whole UTF-8 character
      {"\xc3\xa9x\x1b[D\x1b[D!\r", "!\xc3\xa9x", O::kSubmitted},
      {"a\tb\x1b[Z\r", "ab", O::kSubmitted},    // tab, shift+tab do nothing
      {"partial\x03", "partial", O::kAborted},  // ctrl+c
  };
  for (const Typed& c : cases) {
    LineEditor editor;
    O outcome = O::kEditing;
    for (unsigned char byte : c.keys) {
      outcome = editor.Feed(byte);
      if (outcome != O::kEditing) break;
    }
    EXPECT_EQ(outcome, c.outcome) << c.keys;
    EXPECT_EQ(editor.Text(), c.text) << c.keys;
  }
}

TEST(LinePromptTest, PrintsTitlePromptAndEcho) {
  std::istringstream in("https://controller.example/register/abc\nignored\n");
  std::ostringstream out;
  EXPECT_EQ(RunLinePrompt("Please enter your registration URL", in, out),
            "https://controller.example/register/abc");
  EXPECT_EQ(out.str(),
            "Please enter your registration URL\n\nInput: Input: "
            "https://controller.example/register/abc\n");

  std::istringstream empty("");
  std::ostringstream out2;
  EXPECT_EQ(RunLinePrompt("T", empty, out2), "");
  EXPECT_EQ(out2.str(), "T\n\nInput: Input: \n");
}

}  // namespace
}  // namespace vantorel::terminal
