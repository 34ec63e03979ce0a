#include "packages/client/text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantorel::text {
namespace {

std::vector<char32_t> Decode(std::string_view text) {
  std::vector<char32_t> runes;
  for (std::size_t i = 0; i < text.size();) runes.push_back(NextRune(text, i));
  return runes;
}

TEST(NextRune, DecodesWellFormedSequencesAndReplacesEachBadByte) {
  constexpr char32_t R = kReplacementCharacter;
  struct Case {
    std::string text;
    std::vector<char32_t> runes;
  };
  const Case cases[] = {
      {"aZ", {'a', 'Z'}},
      {"\xC3\xA9", {0xE9}},
      {"\xE2\x82\xAC", {0x20AC}},
      {"\xEF\xBF\xBD", {R}},  // a real U+FFFD: three bytes, one character
      {"\xF0\x9F\x98\x80", {0x1F600}},
      {"\xF4\x8F\xBF\xBF", {0x10FFFF}},
      {"\x80x", {R, 'x'}},                 // stray continuation byte
      {"\xC0\xAF", {R, R}},                // overlong '/'
      {"\xE0\x80\xAF", {R, R, R}},         // overlong, three bytes
      {"\xED\xA0\x80", {R, R, R}},         // encoded surrogate
      {"\xF4\x90\x80\x80", {R, R, R, R}},  // beyond U+10FFFF
      {"\xE2\x82", {R, R}},                // cut short
      {"\xE2(\xAC", {R, '(', R}},          // broken by an ASCII byte
      {std::string("\0\xFF", 2), {0, R}},  // NUL and a byte never used
  };
  for (const Case& c : cases) EXPECT_EQ(Decode(c.text), c.runes) << testing::PrintToString(c.text);
}

}  // namespace
}  // namespace vantorel::text
