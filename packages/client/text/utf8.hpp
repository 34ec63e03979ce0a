#pragma once

#include <cstddef>
#include <string_view>

namespace vantorel::text {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Decodes the character that starts at `text[i]` and moves `i` past it. A byte that does not begin
// a well-formed sequence (a stray continuation byte, an overlong form, an encoded surrogate, a
// value beyond U+10FFFF, or a sequence cut short) decodes to U+FFFD and moves `i` by one, so a
// caller tells it from a real U+FFFD (three bytes) by the distance moved.
inline char32_t NextRune(std::string_view text, std::size_t& i) {
  auto byte = [&](std::size_t k) -> unsigned {
    return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0x100;
  };
  auto in = [](unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
  auto continuation = [&](std::size_t k) { return byte(k) & 0x3F; };
  const unsigned b0 = byte(0);
  std::size_t length = 0;
  char32_t rune = kReplacementCharacter;
  if (b0 < 0x80) {
    length = 1;
    rune = b0;
  } else if (in(b0, 0xC2, 0xDF)) {
    if (in(byte(1), 0x80, 0xBF)) {
      length = 2;
      rune = ((b0 & 0x1F) << 6) | continuation(1);
    }
  } else if (in(b0, 0xE0, 0xEF)) {
    const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;  // no overlong form
    const unsigned hi = b0 == 0xED ? 0x9F : 0xBF;  // no surrogate
    if (in(byte(1), lo, hi) && in(byte(2), 0x80, 0xBF)) {
      length = 3;
      rune = ((b0 & 0x0F) << 12) | (continuation(1) << 6) | continuation(2);
    }
  } else if (in(b0, 0xF0, 0xF4)) {
    const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;  // no overlong form
    const unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;  // nothing beyond U+10FFFF
    if (in(byte(1), lo, hi) && in(byte(2), 0x80, 0xBF) && in(byte(3), 0x80, 0xBF)) {
      length = 4;
      rune =
          ((b0 & 0x07) << 18) | (continuation(1) << 12) | (continuation(2) << 6) | continuation(3);
    }
  }
  i += length == 0 ? 1 : length;
  return rune;
}

}  // namespace vantorel::text
