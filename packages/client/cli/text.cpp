#include "packages/client/cli/text.hpp"

#include <algorithm>
#include <cstdio>

namespace vantorel::cli {
namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

struct Decoded {
  char32_t rune;  // kInvalid for a byte that starts no valid sequence
  std::size_t length;
};

// Decodes the first UTF-8 sequence of a non-empty `s`, rejecting overlong forms, surrogates and
// values past U+10FFFF.
Decoded decode(std::string_view s) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  std::size_t length;
  char32_t rune;
  char32_t minimum;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2, rune = b0 & 0x1F, minimum = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, rune = b0 & 0x0F, minimum = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, rune = b0 & 0x07, minimum = 0x10000;
  } else {
    return {kInvalid, 1};
  }
  if (s.size() < length) return {kInvalid, 1};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {kInvalid, 1};
    rune = (rune << 6) | (byte(i) & 0x3F);
  }
  if (rune < minimum || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) {
    return {kInvalid, 1};
  }
  return {rune, length};
}

// Whether a non-ASCII character is shown as it is. Spaces other than the ASCII one, line and
// paragraph separators, format characters, private-use characters and C1 controls are not:
// they are invisible or change how a terminal shows the rest of the line.
bool printableNonAscii(char32_t r) {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kHidden[] = {
      {0x80, 0xA0},     {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},   {0x6DD, 0x6DD},
      {0x70F, 0x70F},   {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F}, {0x2028, 0x202F},
      {0x205F, 0x206F}, {0x3000, 0x3000},   {0xE000, 0xF8FF},   {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB},
      {0xFFFE, 0xFFFF}, {0xE0001, 0xE007F}, {0xF0000, 0x10FFFF}};
  return std::none_of(std::begin(kHidden), std::end(kHidden),
                      [r](const Range& range) { return r >= range.first && r <= range.last; });
}

std::string hex(const char* format, unsigned value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

// Appends the escaped form of the first character of `s` and returns its length in bytes.
std::size_t appendEscaped(std::string& out, std::string_view s, char quote) {
  Decoded d = decode(s);
  if (d.rune == kInvalid) {
    out += hex("\\x%02x", static_cast<unsigned char>(s[0]));
    return 1;
  }
  char32_t r = d.rune;
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
  } else if (r >= 0x20 && r < 0x7F) {
    out += static_cast<char>(r);
  } else if (r < 0x80) {
    switch (r) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        out += hex("\\x%02x", static_cast<unsigned>(r));
    }
  } else if (printableNonAscii(r)) {
    out += s.substr(0, d.length);
  } else if (r < 0x10000) {
    out += hex("\\u%04x", static_cast<unsigned>(r));
  } else {
    out += hex("\\U%08x", static_cast<unsigned>(r));
  }
  return d.length;
}

bool canBackquote(std::string_view s) {
  while (!s.empty()) {
    Decoded d = decode(s);
    if (d.rune == kInvalid || d.rune == '`' || d.rune == 0xFEFF) return false;
    if ((d.rune < 0x20 && d.rune != '\t') || d.rune == 0x7F) return false;
    s.remove_prefix(d.length);
  }
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) s.remove_prefix(appendEscaped(out, s, '"'));
  out += '"';
  return out;
}

std::string QuoteRune(std::string_view character) {
  std::string out = "'";
  if (!character.empty()) appendEscaped(out, character, '\'');
  out += '\'';
  return out;
}

std::string BackquoteList(const std::vector<std::string>& words) {
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += canBackquote(words[i]) ? "`" + words[i] + "`" : Quote(words[i]);
  }
  out += ']';
  return out;
}

std::size_t FirstCharacterLength(std::string_view s) { return decode(s).length; }

std::size_t DistanceIgnoringCase(std::string_view a, std::string_view b) {
  auto characters = [](std::string_view s) {
    std::vector<char32_t> out;
    while (!s.empty()) {
      Decoded d = decode(s);
      char32_t r = d.rune == kInvalid ? static_cast<unsigned char>(s[0]) : d.rune;
      out.push_back(r >= 'A' && r <= 'Z' ? r + ('a' - 'A') : r);
      s.remove_prefix(d.length);
    }
    return out;
  };
  std::vector<char32_t> x = characters(a), y = characters(b);
  // One row of the edit-distance table at a time.
  std::vector<std::size_t> row(y.size() + 1);
  for (std::size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j) {
      std::size_t above = row[j];
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[y.size()];
}

}  // namespace vantorel::cli
