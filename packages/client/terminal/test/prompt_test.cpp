#include "packages/client/terminal/prompt.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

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

// A small terminal: a grid of cells that the form's output is applied to,
// with the cursor movements, clearing and scrolling of a real terminal
// (writing past the last column wraps; a line feed on the last line
// scrolls). Characters in U+4E00..U+9FFF take two cells. Any sequence the
// form should not need fails the test.
class Screen {
 public:
  Screen(int width, int height) : width_(width), rows_(static_cast<std::size_t>(height), blank()) {}

  // Lines already on the screen, the cursor on the line after them.
  void Print(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) Apply(line + "\r\n");
  }

  void Apply(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
      auto byte = static_cast<unsigned char>(bytes[i]);
      if (byte == '\r') {
        column_ = 0;
        ++i;
      } else if (byte == '\n') {
        lineFeed();
        ++i;
      } else if (byte == 0x1b) {
        std::size_t end = bytes.find_first_of("ABCDHJKm", i);
        ASSERT_TRUE(bytes[i + 1] == '[' && end != std::string_view::npos) << bytes.substr(i);
        std::string_view params = bytes.substr(i + 2, end - i - 2);
        int n = params.empty() ? 1 : std::stoi(std::string(params));
        switch (bytes[end]) {
          case 'A':
            row_ = std::max(0, row_ - std::max(n, 1));
            break;
          case 'C':
            column_ = std::min(width_ - 1, std::min(column_, width_ - 1) + std::max(n, 1));
            break;
          case 'J':
            ASSERT_TRUE(params.empty()) << "only clearing to the end of the screen";
            at(row_).resize(static_cast<std::size_t>(std::min(column_, width_)), U' ');
            at(row_).resize(static_cast<std::size_t>(width_), U' ');
            for (std::size_t r = static_cast<std::size_t>(row_) + 1; r < rows_.size(); ++r) {
              rows_[r] = blank();
            }
            break;
          case 'm':
            break;
          default:
            FAIL() << "unexpected sequence " << bytes.substr(i, end - i + 1);
        }
        i = end + 1;
      } else {
        std::size_t length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
        char32_t rune = byte < 0x80 ? byte : byte & (0x3F >> (length - 1));
        for (std::size_t k = 1; k < length; ++k) rune = (rune << 6) | (bytes[i + k] & 0x3F);
        put(rune);
        i += length;
      }
    }
  }

  // The screen's lines as text, trailing blanks removed; a wide character's
  // second cell is not shown.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& row : rows_) {
      std::string line;
      for (char32_t c : row) {
        if (c != kWideTail) appendUtf8(line, c);
      }
      line.erase(line.find_last_not_of(' ') + 1);
      out.push_back(line);
    }
    return out;
  }
  int Row() const { return row_; }
  int Column() const { return column_; }

 private:
  static constexpr char32_t kWideTail = 0xFFFFFFFF;

  std::u32string blank() const { return std::u32string(static_cast<std::size_t>(width_), U' '); }
  std::u32string& at(int row) { return rows_[static_cast<std::size_t>(row)]; }

  void lineFeed() {
    if (row_ + 1 < static_cast<int>(rows_.size())) {
      ++row_;
    } else {
      rows_.erase(rows_.begin());
      rows_.push_back(blank());
    }
  }

  void put(char32_t rune) {
    int cells = rune >= 0x4E00 && rune <= 0x9FFF ? 2 : 1;
    if (column_ + cells > width_) {
      column_ = 0;
      lineFeed();
    }
    at(row_)[static_cast<std::size_t>(column_)] = rune;
    if (cells == 2) at(row_)[static_cast<std::size_t>(column_) + 1] = kWideTail;
    column_ += cells;
  }

  static void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }

  int width_;
  std::vector<std::u32string> rows_;
  int row_ = 0;
  int column_ = 0;
};

constexpr const char* kTitle = "Please enter your registration URL";
const std::vector<std::string> kAbove = {"$ echo marker one", "marker one",
                                         "$ windows-client register"};

std::vector<std::string> formLines(const std::string& field) {
  return {"┃ " + std::string(kTitle), "┃ > " + field, "", " enter submit • ctrl+c quit"};
}

// Types `keys` one byte at a time into a form drawn below `above`, as the
// form's loop does, checking after every key that the lines above are
// untouched and the form is where it started. Returns the outcome.
LineEditor::Outcome TypeIntoForm(Screen& screen, FormView& view, LineEditor& editor,
                                 std::string_view keys, int width) {
  screen.Apply(view.Draw(editor, width));
  // The first draw may have scrolled the screen; from here on nothing moves.
  const std::vector<std::string> before = screen.Lines();
  const int top = screen.Row() - 1;
  for (unsigned char key : keys) {
    auto outcome = editor.Feed(key);
    if (outcome != LineEditor::Outcome::kEditing) return outcome;
    screen.Apply(view.Draw(editor, width));
    std::vector<std::string> lines = screen.Lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + top),
              std::vector<std::string>(before.begin(), before.begin() + top))
        << "after key " << static_cast<int>(key);
    EXPECT_EQ(screen.Row(), top + 1) << "the cursor rests on the field's line";
  }
  return LineEditor::Outcome::kEditing;
}

TEST(FormViewTest, RedrawsInPlaceAndRemovesOnlyItself) {
  for (const char* end : {"\r", "\x03"}) {
    SCOPED_TRACE(end[0] == '\r' ? "Enter" : "Ctrl+C");
    Screen screen(60, 12);
    screen.Print(kAbove);
    FormView view(kTitle);
    LineEditor editor;
    auto outcome = TypeIntoForm(screen, view, editor,
                                "https://x.example/regster\x1b[D\x1b[D\x1b[D\x1b[Di\x1b[F", 60);
    ASSERT_EQ(outcome, LineEditor::Outcome::kEditing);
    std::vector<std::string> expected = kAbove;
    for (const std::string& line : formLines("https://x.example/register")) {
      expected.push_back(line);
    }
    expected.resize(12);
    EXPECT_EQ(screen.Lines(), expected);
    EXPECT_EQ(screen.Column(), 4 + 26) << "the cursor after the text";

    EXPECT_NE(editor.Feed(static_cast<unsigned char>(end[0])), LineEditor::Outcome::kEditing);
    screen.Apply(view.Erase());
    expected = kAbove;
    expected.resize(12);
    EXPECT_EQ(screen.Lines(), expected);
    EXPECT_EQ(screen.Row(), 3);
    EXPECT_EQ(screen.Column(), 0);
  }
}

TEST(FormViewTest, AtTheBottomTheScreenScrollsOnceAndTheLinesStay) {
  Screen screen(60, 6);
  screen.Print({"one", "two", "three", "four", "five"});
  FormView view(kTitle);
  LineEditor editor;
  TypeIntoForm(screen, view, editor, "abc\x7f", 60);
  std::vector<std::string> expected = {"four", "five"};
  for (const std::string& line : formLines("ab")) expected.push_back(line);
  EXPECT_EQ(screen.Lines(), expected);
  screen.Apply(view.Erase());
  EXPECT_EQ(screen.Lines(), (std::vector<std::string>{"four", "five", "", "", "", ""}));
}

// A field longer than the line scrolls sideways instead of wrapping onto
// the lines below; the cursor stays in view.
TEST(FormViewTest, LongTextScrollsWithinTheLine) {
  struct Case {
    std::string keys;
    std::string field;  // what the field's line shows after "┃ > "
    int column;
  };
  const std::string digits = "0123456789abcdefghijklmnopqrstuvwxyz";  // 36 characters
  // 24 columns: 23 usable, 19 for the field, so 18 characters and the cursor.
  const Case cases[] = {
      {digits, "ijklmnopqrstuvwxyz", 22},
      {digits + "\x1b[H", "0123456789abcdefghi", 4},
      {digits + "\x1b[H\x1b[C\x1b[C", "0123456789abcdefghi", 6},
      {digits + "\x0b", "ijklmnopqrstuvwxyz", 22},
      {digits + "\x15", "", 4},
      // Deleting makes room: the field scrolls back to fill the line.
      {digits + "\x1b[D\x1b[D\x1b[D\x7f\x7f\x7f", "fghijklmnopqrstxyz", 19},
      {"世界世界世界世界世界世界", "界世界世界世界世界", 22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    Screen screen(24, 8);
    screen.Print({"above"});
    FormView view(kTitle);
    LineEditor editor;
    TypeIntoForm(screen, view, editor, c.keys, 24);
    std::vector<std::string> lines = screen.Lines();
    EXPECT_EQ(lines[0], "above");
    EXPECT_EQ(lines[1], "┃ Please enter your reg") << "the title is clipped";
    EXPECT_EQ(lines[2], c.field.empty() ? "┃ >" : "┃ > " + c.field);
    EXPECT_EQ(screen.Column(), c.column);
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines[4], " enter submit • ctrl+c");
    EXPECT_EQ(lines[5], "") << "nothing wrapped below the form";
  }
}

}  // namespace
}  // namespace vantorel::terminal
