#include "packages/client/pkg/types/json.hpp"

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "packages/client/text/utf8.hpp"

namespace vantorel::types {
namespace {

// ---------------------------------------------------------------------------
// Record layouts: the JSON key of every field, in field order.

template <typename R>
struct Field {
  std::string_view key;
  std::string R::*text = nullptr;
  std::uint64_t R::*port = nullptr;
};

template <typename R>
struct Layout;

template <>
struct Layout<LocalConfig> {
  static constexpr std::string_view kName = "LocalConfig";
  static constexpr std::array<Field<LocalConfig>, 1> kFields{{
      {"api_key", &LocalConfig::ApiKey},
  }};
};

template <>
struct Layout<RemoteConfig> {
  static constexpr std::string_view kName = "RemoteConfig";
  static constexpr std::array<Field<RemoteConfig>, 4> kFields{{
      {"server_name", &RemoteConfig::ServerName},
      {"server_port", nullptr, &RemoteConfig::ServerPort},
      {"target_url", &RemoteConfig::TargetUrl},
      {"target_port", nullptr, &RemoteConfig::TargetPort},
  }};
};

template <>
struct Layout<Certificates> {
  static constexpr std::string_view kName = "Certificates";
  static constexpr std::array<Field<Certificates>, 2> kFields{{
      {"certificate", &Certificates::Certificate},
      {"private_key", &Certificates::PrivateKey},
  }};
};

template <>
struct Layout<Event> {
  static constexpr std::string_view kName = "Event";
  static constexpr std::array<Field<Event>, 3> kFields{{
      {"eventType", &Event::EventType},
      {"code", &Event::Code},
      {"details", &Event::Details},
  }};
};

// ---------------------------------------------------------------------------
// UTF-8

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence that starts at s[i], or 0 when the
// byte there does not begin one.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  std::size_t next = i;
  const char32_t rune = text::NextRune(s, next);
  return rune == text::kReplacementCharacter && next - i == 1 ? 0 : next - i;
}

void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// True when `key` equals the ASCII field key `name` under simple case
// folding. Every field key is ASCII, so besides the ASCII letters in either
// case only the two characters whose folding reaches an ASCII letter can
// match: U+212A KELVIN SIGN (k) and U+017F LATIN SMALL LETTER LONG S (s).
bool equalFoldAscii(std::string_view key, std::string_view name) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  std::size_t i = 0;
  for (char want : name) {
    if (i >= key.size()) return false;
    const char folded = lower(want);
    if (lower(key[i]) == folded) {
      ++i;
    } else if (folded == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else if (folded == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else {
      return false;
    }
  }
  return i == key.size();
}

// ---------------------------------------------------------------------------
// Writing

// Characters written as a backslash and a letter, and those letters.
constexpr std::string_view kShortEscaped = "\"\\\b\f\n\r\t";
constexpr std::string_view kShortEscapes = "\"\\bfnrt";

void appendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = utf8SequenceLength(s, i);
      if (n == 0) {
        out += "\\ufffd";
        ++i;
        continue;
      }
      // U+2028 and U+2029 end lines in some script parsers.
      if (n == 3 && c == 0xE2 && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
        out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    const std::size_t shortForm = kShortEscaped.find(static_cast<char>(c));
    if (shortForm != std::string_view::npos) {
      out += '\\';
      out += kShortEscapes[shortForm];
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      // '<', '>' and '&' too, so that the text can sit inside HTML safely.
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  out += '"';
}

template <typename R>
std::string encode(const R& record) {
  std::string out = "{";
  bool first = true;
  for (const auto& field : Layout<R>::kFields) {
    if (!first) out += ',';
    first = false;
    appendString(out, field.key);
    out += ':';
    if (field.text != nullptr) {
      appendString(out, record.*field.text);
    } else {
      std::array<char, 24> digits{};
      const auto result =
          std::to_chars(digits.data(), digits.data() + digits.size(), record.*field.port);
      out.append(digits.data(), result.ptr);
    }
  }
  out += '}';
  return out;
}

// ---------------------------------------------------------------------------
// Reading

// One field of the record being decoded: its JSON key and where its value
// goes (exactly one of the two pointers is set).
struct Slot {
  std::string_view key;
  std::string* text = nullptr;
  std::uint64_t* port = nullptr;
};

enum class Extent { kWholeText, kFirstValue };

// Single-pass reader for one record, called by the decoding task only. Syntax errors stop the
// reading at once. A value of the wrong type is remembered and reading goes
// on, so that a syntax error anywhere in the value is still the one reported.
// Values of unknown keys are checked without recursion, so deep nesting
// cannot exhaust the stack.
class RecordReader {
 public:
  RecordReader(std::string_view text, std::string_view record, std::span<const Slot> slots)
      : in_(text), record_(record), slots_(slots) {}

  errors::Error Read(Extent extent) {
    if (!readTop()) return syntax_;
    if (extent == Extent::kWholeText) {
      skipSpace();
      if (!atEnd()) {
        return errors::Error("json: " + describe(peek()) + " after top-level value at offset " +
                             std::to_string(pos_));
      }
    }
    return typeError_;
  }

 private:
  bool atEnd() const { return pos_ >= in_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(in_[pos_]); }

  void skipSpace() {
    while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\r' || peek() == '\n')) {
      ++pos_;
    }
  }

  static std::string describe(unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    if (c == '\'') return "invalid character \"'\"";
    if (c >= 0x20 && c < 0x7F) {
      return std::string("invalid character '") + static_cast<char>(c) + "'";
    }
    return std::string("invalid byte 0x") + kHex[c >> 4] + kHex[c & 0xF];
  }

  // Records a syntax error at the current position; always returns false.
  bool fail(std::string_view expected) {
    if (atEnd()) {
      syntax_ = errors::Error("json: unexpected end of input");
    } else {
      std::string message = "json: " + describe(peek()) + " at offset " + std::to_string(pos_);
      if (!expected.empty()) {
        message += ", expected ";
        message += expected;
      }
      syntax_ = errors::Error(std::move(message));
    }
    return false;
  }

  void typeMismatch(std::string what) {
    if (!typeError_) typeError_ = errors::Error("json: cannot decode " + std::move(what));
  }

  static std::string_view kindOf(unsigned char c) {
    switch (c) {
      case '"':
        return "string";
      case '{':
        return "object";
      case '[':
        return "array";
      case 't':
      case 'f':
        return "boolean";
      default:
        return "number";
    }
  }

  bool expect(char c, std::string_view expected) {
    if (atEnd() || peek() != static_cast<unsigned char>(c)) return fail(expected);
    ++pos_;
    return true;
  }

  bool readTop() {
    skipSpace();
    if (atEnd()) return fail("");
    const unsigned char c = peek();
    if (c == '{') return readRecordObject();
    if (c == 'n') return readLiteral("null");
    if (!skipValue()) return false;
    typeMismatch(std::string(kindOf(c)) + " into " + std::string(record_));
    return true;
  }

  bool readRecordObject() {
    ++pos_;  // '{'
    skipSpace();
    if (!atEnd() && peek() == '}') {
      ++pos_;
      return true;
    }
    std::string key;
    for (;;) {
      skipSpace();
      if (atEnd() || peek() != '"') return fail("a string key");
      key.clear();
      if (!readString(&key)) return false;
      skipSpace();
      if (!expect(':', "':'")) return false;
      skipSpace();
      const Slot* slot = match(key);
      if (!(slot != nullptr ? readField(*slot) : skipValue())) return false;
      skipSpace();
      if (atEnd()) return fail("");
      if (peek() == '}') {
        ++pos_;
        return true;
      }
      if (!expect(',', "',' or '}'")) return false;
    }
  }

  // The field whose key equals `key` exactly, else the first that equals it
  // ignoring case, else nullptr.
  const Slot* match(std::string_view key) const {
    for (const Slot& slot : slots_) {
      if (slot.key == key) return &slot;
    }
    for (const Slot& slot : slots_) {
      if (equalFoldAscii(key, slot.key)) return &slot;
    }
    return nullptr;
  }

  bool readField(const Slot& slot) {
    if (atEnd()) return fail("");
    const unsigned char c = peek();
    // null leaves the field as it is.
    if (c == 'n') return readLiteral("null");
    if (slot.text != nullptr && c == '"') {
      std::string value;
      if (!readString(&value)) return false;
      *slot.text = std::move(value);
      return true;
    }
    if (slot.port != nullptr && (c == '-' || (c >= '0' && c <= '9'))) return readPort(slot);
    if (!skipValue()) return false;
    typeMismatch(std::string(kindOf(c)) + " into " + (slot.text ? "text" : "port") + " field \"" +
                 std::string(slot.key) + "\"");
    return true;
  }

  bool readPort(const Slot& slot) {
    const std::size_t start = pos_;
    if (!skipNumber()) return false;
    const std::string_view number = in_.substr(start, pos_ - start);
    const char* problem = nullptr;
    std::uint64_t value = 0;
    if (number.front() == '-') {
      problem = "signed number";
    } else if (number.find_first_of(".eE") != std::string_view::npos) {
      problem = "number with fraction or exponent";
    } else if (std::from_chars(number.data(), number.data() + number.size(), value).ec !=
               std::errc()) {
      problem = "number beyond 18446744073709551615";
    }
    if (problem != nullptr) {
      typeMismatch(std::string(problem) + " into port field \"" + std::string(slot.key) + "\"");
    } else {
      *slot.port = value;
    }
    return true;
  }

  bool readLiteral(std::string_view word) {
    for (char c : word) {
      if (atEnd() || peek() != static_cast<unsigned char>(c)) {
        return fail("'" + std::string(word) + "'");
      }
      ++pos_;
    }
    return true;
  }

  bool skipDigits() {
    if (atEnd() || peek() < '0' || peek() > '9') return fail("a digit");
    while (!atEnd() && peek() >= '0' && peek() <= '9') ++pos_;
    return true;
  }

  bool skipNumber() {
    if (peek() == '-') ++pos_;
    if (!atEnd() && peek() == '0') {
      ++pos_;
    } else if (!skipDigits()) {
      return false;
    }
    if (!atEnd() && peek() == '.') {
      ++pos_;
      if (!skipDigits()) return false;
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!atEnd() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!skipDigits()) return false;
    }
    return true;
  }

  bool readHex4(std::uint32_t& value) {
    value = 0;
    for (int k = 0; k < 4; ++k) {
      if (atEnd()) return fail("");
      const unsigned char c = peek();
      std::uint32_t digit = 0;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        return fail("a hexadecimal digit");
      }
      value = value * 16 + digit;
      ++pos_;
    }
    return true;
  }

  // Reads a string starting at '"'; decodes it into `out` unless that is
  // nullptr. Bytes that are not valid UTF-8 become U+FFFD, as do escaped
  // surrogates that do not form a pair.
  bool readString(std::string* out) {
    ++pos_;  // '"'
    for (;;) {
      const std::size_t runStart = pos_;
      while (!atEnd() && peek() >= 0x20 && peek() < 0x80 && peek() != '"' && peek() != '\\') {
        ++pos_;
      }
      if (out != nullptr) out->append(in_.substr(runStart, pos_ - runStart));
      if (atEnd()) return fail("");
      const unsigned char c = peek();
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return fail("no control characters in a string");
      if (c >= 0x80) {
        const std::size_t n = utf8SequenceLength(in_, pos_);
        if (out != nullptr) out->append(n == 0 ? kReplacement : in_.substr(pos_, n));
        pos_ += n == 0 ? 1 : n;
        continue;
      }
      if (!readEscape(out)) return false;
    }
  }

  bool readEscape(std::string* out) {
    ++pos_;  // '\'
    if (atEnd()) return fail("");
    const char letter = static_cast<char>(peek());
    if (letter != 'u') {
      const std::size_t k = kShortEscapes.find(letter);
      if (k == std::string_view::npos && letter != '/') return fail("an escape character");
      ++pos_;
      if (out != nullptr) *out += k == std::string_view::npos ? '/' : kShortEscaped[k];
      return true;
    }
    ++pos_;
    std::uint32_t cp = 0;
    if (!readHex4(cp)) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF && in_.substr(pos_, 2) == "\\u") {
      // A high surrogate pairs only with an escaped low surrogate right after
      // it; anything else leaves it alone and is read on its own.
      const std::size_t saved = pos_;
      pos_ += 2;
      std::uint32_t low = 0;
      if (!readHex4(low)) return false;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      } else {
        pos_ = saved;
      }
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
    if (out != nullptr) appendUtf8(*out, cp);
    return true;
  }

  // Checks one JSON value of any type and moves past it. Containers are
  // tracked on an explicit stack instead of recursion.
  bool skipValue() {
    std::string open;  // '{' or '[' per enclosing container
    for (;;) {
      // A value is expected here.
      skipSpace();
      if (atEnd()) return fail("");
      switch (peek()) {
        case '{':
          ++pos_;
          skipSpace();
          if (!atEnd() && peek() == '}') {
            ++pos_;
            break;
          }
          open += '{';
          if (!skipKey()) return false;
          continue;
        case '[':
          ++pos_;
          skipSpace();
          if (!atEnd() && peek() == ']') {
            ++pos_;
            break;
          }
          open += '[';
          continue;
        case '"':
          if (!readString(nullptr)) return false;
          break;
        case 't':
          if (!readLiteral("true")) return false;
          break;
        case 'f':
          if (!readLiteral("false")) return false;
          break;
        case 'n':
          if (!readLiteral("null")) return false;
          break;
        default:
          if (peek() != '-' && (peek() < '0' || peek() > '9')) return fail("a value");
          if (!skipNumber()) return false;
      }
      // A value has ended: close containers until one continues.
      for (;;) {
        if (open.empty()) return true;
        skipSpace();
        if (atEnd()) return fail("");
        const bool inObject = open.back() == '{';
        if (peek() == (inObject ? '}' : ']')) {
          ++pos_;
          open.pop_back();
          continue;
        }
        if (!expect(',', inObject ? "',' or '}'" : "',' or ']'")) return false;
        if (inObject && !skipKey()) return false;
        break;
      }
    }
  }

  // Skips `"key" :` inside an object whose value is being skipped.
  bool skipKey() {
    skipSpace();
    if (atEnd() || peek() != '"') return fail("a string key");
    if (!readString(nullptr)) return false;
    skipSpace();
    return expect(':', "':'");
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  std::string_view record_;
  std::span<const Slot> slots_;
  errors::Error syntax_;
  errors::Error typeError_;
};

template <typename R>
errors::Error decode(std::string_view text, R& out, Extent extent) {
  out = R{};
  std::array<Slot, Layout<R>::kFields.size()> slots;
  for (std::size_t k = 0; k < slots.size(); ++k) {
    const auto& field = Layout<R>::kFields[k];
    slots[k].key = field.key;
    if (field.text != nullptr) slots[k].text = &(out.*field.text);
    if (field.port != nullptr) slots[k].port = &(out.*field.port);
  }
  return RecordReader(text, Layout<R>::kName, slots).Read(extent);
}

}  // namespace

std::string ToJson(const LocalConfig& record) { return encode(record); }
std::string ToJson(const RemoteConfig& record) { return encode(record); }
std::string ToJson(const Certificates& record) { return encode(record); }
std::string ToJson(const Event& record) { return encode(record); }

errors::Error FromJson(std::string_view text, LocalConfig& out) {
  return decode(text, out, Extent::kWholeText);
}
errors::Error FromJson(std::string_view text, RemoteConfig& out) {
  return decode(text, out, Extent::kWholeText);
}
errors::Error FromJson(std::string_view text, Certificates& out) {
  return decode(text, out, Extent::kWholeText);
}
errors::Error FromJson(std::string_view text, Event& out) {
  return decode(text, out, Extent::kWholeText);
}

errors::Error FromJsonPrefix(std::string_view text, LocalConfig& out) {
  return decode(text, out, Extent::kFirstValue);
}
errors::Error FromJsonPrefix(std::string_view text, RemoteConfig& out) {
  return decode(text, out, Extent::kFirstValue);
}

}  // namespace vantorel::types
