#include "packages/client/terminal/prompt.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <istream>
#include <ostream>
#include <utility>
#include <vector>

#include "packages/client/platform/windows_text.hpp"
#include "packages/client/terminal/display_width.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace vantorel::terminal {
namespace {

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

void LineEditor::insert(unsigned char byte) {
  text_.insert(text_.begin() + static_cast<std::ptrdiff_t>(cursor_), static_cast<char>(byte));
  ++cursor_;
}

void LineEditor::moveLeft() {
  while (cursor_ > 0) {
    --cursor_;
    if (!isContinuation(static_cast<unsigned char>(text_[cursor_]))) break;
  }
}

void LineEditor::moveRight() {
  while (cursor_ < text_.size()) {
    ++cursor_;
    if (cursor_ == text_.size() || !isContinuation(static_cast<unsigned char>(text_[cursor_]))) {
      break;
    }
  }
}

void LineEditor::eraseBefore() {
  std::size_t end = cursor_;
  moveLeft();
  text_.erase(cursor_, end - cursor_);
}

void LineEditor::eraseAt() {
  std::size_t start = cursor_;
  moveRight();
  text_.erase(start, cursor_ - start);
  cursor_ = start;
}

void LineEditor::eraseWordBefore() {
  std::size_t end = cursor_;
  while (cursor_ > 0 && text_[cursor_ - 1] == ' ') --cursor_;
  while (cursor_ > 0 && text_[cursor_ - 1] != ' ') --cursor_;
  text_.erase(cursor_, end - cursor_);
}

void LineEditor::handleEscape(std::string_view sequence) {
  if (sequence == "[D" || sequence == "OD") {
    moveLeft();
  } else if (sequence == "[C" || sequence == "OC") {
    moveRight();
  } else if (sequence == "[H" || sequence == "OH" || sequence == "[1~" || sequence == "[7~") {
    cursor_ = 0;
  } else if (sequence == "[F" || sequence == "OF" || sequence == "[4~" || sequence == "[8~") {
    cursor_ = text_.size();
  } else if (sequence == "[3~") {
    eraseAt();
  }
  // Anything else (Tab's neighbours, function keys, bracketed-paste marks)
  // does nothing.
}

LineEditor::Outcome LineEditor::Feed(unsigned char byte) {
  if (!escape_.empty()) {
    escape_ += static_cast<char>(byte);
    // ESC [ params final, or ESC O x; ESC alone followed by another byte.
    bool csi = escape_[1] == '[';
    bool done = escape_.size() >= 3 && (csi ? (byte >= 0x40 && byte <= 0x7E) : true);
    if (escape_.size() == 2 && !csi && byte != 'O') done = true;
    if (done) {
      handleEscape(std::string_view(escape_).substr(1));
      escape_.clear();
    } else if (escape_.size() > 16) {
      escape_.clear();
    }
    return Outcome::kEditing;
  }
  switch (byte) {
    case '\r':
    case '\n':
      return Outcome::kSubmitted;
    case 0x03:  // Ctrl+C
      return Outcome::kAborted;
    case 0x1B:
      escape_ = "\x1b";
      break;
    case 0x7F:  // Backspace
    case 0x08:  // Ctrl+H
      eraseBefore();
      break;
    case 0x01:  // Ctrl+A
      cursor_ = 0;
      break;
    case 0x05:  // Ctrl+E
      cursor_ = text_.size();
      break;
    case 0x02:  // Ctrl+B
      moveLeft();
      break;
    case 0x06:  // Ctrl+F
      moveRight();
      break;
    case 0x04:  // Ctrl+D
      eraseAt();
      break;
    case 0x0B:  // Ctrl+K
      text_.erase(cursor_);
      break;
    case 0x15:  // Ctrl+U
      text_.erase(0, cursor_);
      cursor_ = 0;
      break;
    case 0x17:  // Ctrl+W
      eraseWordBefore();
      break;
    default:
      // Tab and the other control keys do nothing; text is inserted.
      if (byte >= 0x20) insert(byte);
      break;
  }
  return Outcome::kEditing;
}

std::string RunLinePrompt(std::string_view title, std::istream& in, std::ostream& out) {
  out << title << "\n\n"
      << "Input: " << std::flush;
  std::string line;
  if (!std::getline(in, line)) line.clear();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  out << "Input: " << line << "\n" << std::flush;
  return line;
}

namespace {

// One character of the field as it is shown: its bytes (U+FFFD for a byte
// that is not valid UTF-8 or for a control character, which the terminal
// would act on), its columns, and where it starts in the text.
struct Shown {
  std::string bytes;
  int width;
  std::size_t offset;
};

// Decodes the UTF-8 sequence at text[i]; a byte that starts no valid
// sequence stands alone and gives -1.
std::pair<long, std::size_t> decode(std::string_view text, std::size_t i) {
  auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t length = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 0;
  if (length == 0 || b0 > 0xF4 || i + length > text.size()) return {-1, 1};
  long rune = b0 & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    auto b = static_cast<unsigned char>(text[i + k]);
    if (!isContinuation(b)) return {-1, 1};
    rune = (rune << 6) | (b & 0x3F);
  }
  static constexpr long kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (rune < kMin[length] || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return {-1, 1};
  return {rune, length};
}

std::vector<Shown> characters(std::string_view text) {
  std::vector<Shown> out;
  for (std::size_t i = 0; i < text.size();) {
    auto [rune, length] = decode(text, i);
    if (rune < 0x20 || (rune >= 0x7F && rune < 0xA0)) {
      out.push_back({"\xef\xbf\xbd", 1, i});
    } else {
      out.push_back(
          {std::string(text.substr(i, length)), DisplayWidth(static_cast<char32_t>(rune)), i});
    }
    i += length;
  }
  return out;
}

// The longest start of `text` that fits in `columns`.
std::string clip(std::string_view text, int columns) {
  std::string out;
  for (const Shown& c : characters(text)) {
    if (c.width > columns) break;
    columns -= c.width;
    out += c.bytes;
  }
  return out;
}

// Columns taken by the characters [from, to), counted no further than
// past `cap` so that a long text costs no more than the line shows.
int widthOf(const std::vector<Shown>& chars, std::size_t from, std::size_t to, int cap) {
  int width = 0;
  for (std::size_t i = from; i < to && width <= cap; ++i) width += chars[i].width;
  return width;
}

constexpr int kFieldIndent = 4;  // "┃ > " before the field's text
constexpr std::string_view kHelp = " enter submit • ctrl+c quit";

}  // namespace

// Dark scheme: a bold light title, the field with a bright prompt mark and
// light text, a dim help line.
std::string FormView::Draw(const LineEditor& editor, int width) {
  // The last column stays free: a terminal that wraps on writing it would
  // move the lines below.
  int usable = std::max(width, kFieldIndent + 2) - 1;
  int fieldColumns = usable - kFieldIndent;

  std::vector<Shown> chars = characters(editor.Text());
  std::size_t cursor = 0;
  while (cursor < chars.size() && chars[cursor].offset < editor.Cursor()) ++cursor;
  // Scroll so that the cursor's cell is in view, and back when deleting
  // made room on the right.
  scroll_ = std::min(scroll_, cursor);
  while (scroll_ < cursor && widthOf(chars, scroll_, cursor, fieldColumns) + 1 > fieldColumns) {
    ++scroll_;
  }
  while (scroll_ > 0 &&
         widthOf(chars, scroll_ - 1, chars.size(), fieldColumns) + 1 <= fieldColumns) {
    --scroll_;
  }
  std::string field;
  int shownWidth = 0;
  for (std::size_t i = scroll_; i < chars.size(); ++i) {
    if (shownWidth + chars[i].width > fieldColumns) break;
    shownWidth += chars[i].width;
    field += chars[i].bytes;
  }
  int column = kFieldIndent + widthOf(chars, scroll_, cursor, fieldColumns);

  // From the field's line up to the title's, or the start of the first
  // line, then clear to the end of the screen.
  std::string out = drawn_ ? "\r\x1b[1A\x1b[J" : "\r\x1b[J";
  drawn_ = true;
  out += "\x1b[1;38;5;255m┃ ";
  out += clip(title_, usable - 2);
  out += "\x1b[0m\r\n\x1b[38;5;255m┃ \x1b[38;5;212m> \x1b[38;5;252m";
  out += field;
  out += "\x1b[0m\r\n\r\n\x1b[38;5;241m";
  out += clip(kHelp, usable);
  // Back to the field's line and the cursor's column.
  out += "\x1b[0m\x1b[2A\r\x1b[" + std::to_string(column) + "C";
  return out;
}

std::string FormView::Erase() const { return drawn_ ? "\r\x1b[1A\x1b[J" : ""; }

#ifdef _WIN32
namespace {

// Console modes for the form: keys one at a time without echo, Ctrl+C as a
// key of its own, keys as key events rather than VT sequences (the form reads
// editing keys by their virtual key codes), and VT sequences on the output;
// restored when destroyed.
class ConsoleModes {
 public:
  ConsoleModes(HANDLE input, HANDLE output) : input_(input), output_(output) {
    if (!GetConsoleMode(input_, &savedInput_)) return;
    DWORD raw =
        savedInput_ & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT |
                                          ENABLE_PROCESSED_INPUT | ENABLE_VIRTUAL_TERMINAL_INPUT);
    active_ = SetConsoleMode(input_, raw) != 0;
    outputIsConsole_ = GetConsoleMode(output_, &savedOutput_) != 0;
    if (outputIsConsole_) {
      // A console without VT support (a legacy console) refuses the mode.
      outputVt_ = SetConsoleMode(output_, savedOutput_ | ENABLE_PROCESSED_OUTPUT |
                                              ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
    }
  }
  ~ConsoleModes() {
    if (active_) SetConsoleMode(input_, savedInput_);
    if (outputIsConsole_) SetConsoleMode(output_, savedOutput_);
  }
  bool Active() const { return active_; }
  bool OutputIsConsole() const { return outputIsConsole_; }
  // Whether the output shows the form's VT sequences: a console that took
  // the VT mode, or a file or pipe, which gets the bytes as they are.
  bool OutputShowsVt() const { return !outputIsConsole_ || outputVt_; }

 private:
  HANDLE input_;
  HANDLE output_;
  DWORD savedInput_ = 0;
  DWORD savedOutput_ = 0;
  bool active_ = false;
  bool outputIsConsole_ = false;
  bool outputVt_ = false;
};

// The console window's width in columns; 80 when it cannot be told (output
// that is not a console).
int consoleWidth(HANDLE output) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(output, &info)) return 80;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

// UTF-8 text to standard error: as UTF-16 to a console, whatever its code
// page, else as bytes.
void writeAll(HANDLE output, bool console, const std::string& text) {
  if (console) {
    std::wstring wide = platform::Widen(text);
    DWORD done = 0;
    WriteConsoleW(output, wide.data(), static_cast<DWORD>(wide.size()), &done, nullptr);
    return;
  }
  DWORD done = 0;
  WriteFile(output, text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
}

// The bytes a key press stands for, as a terminal would send them: the
// character in UTF-8 (a surrogate pair spans two key events, so the high half
// waits in `pendingHigh`), or the escape sequence of an editing key.
std::string keyBytes(const KEY_EVENT_RECORD& key, wchar_t& pendingHigh) {
  wchar_t c = key.uChar.UnicodeChar;
  if (c == 0) {
    switch (key.wVirtualKeyCode) {
      case VK_LEFT:
        return "\x1b[D";
      case VK_RIGHT:
        return "\x1b[C";
      case VK_HOME:
        return "\x1b[H";
      case VK_END:
        return "\x1b[F";
      case VK_DELETE:
        return "\x1b[3~";
      default:
        return "";
    }
  }
  if (c == 0x1B) return "";  // Escape alone would swallow the next key.
  wchar_t units[2] = {c, 0};
  int count = 1;
  if (c >= 0xD800 && c <= 0xDBFF) {
    pendingHigh = c;
    return "";
  }
  if (c >= 0xDC00 && c <= 0xDFFF) {
    if (pendingHigh == 0) return "";
    units[0] = pendingHigh;
    units[1] = c;
    count = 2;
  }
  pendingHigh = 0;
  char buffer[8];
  int n = WideCharToMultiByte(CP_UTF8, 0, units, count, buffer, sizeof buffer, nullptr, nullptr);
  return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace

errors::Result<std::string> RunTextForm(std::string_view title) {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  HANDLE owned = INVALID_HANDLE_VALUE;
  DWORD mode = 0;
  if (input == nullptr || input == INVALID_HANDLE_VALUE || !GetConsoleMode(input, &mode)) {
    owned = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, 0, nullptr);
    if (owned == INVALID_HANDLE_VALUE) {
      return errors::Error("could not open a new TTY: open CONIN$: " +
                           platform::Win32Message(GetLastError()));
    }
    input = owned;
  }
  HANDLE output = GetStdHandle(STD_ERROR_HANDLE);
  std::string result;
  bool aborted = false;
  bool fallback = false;
  {
    ConsoleModes modes(input, output);
    if (!modes.Active()) {
      if (owned != INVALID_HANDLE_VALUE) CloseHandle(owned);
      return errors::Error("could not put the terminal into raw mode");
    }
    // On a console without VT support the form would show as escape codes:
    // the line prompt serves instead, once the console's modes are back.
    fallback = !modes.OutputShowsVt();
    bool console = modes.OutputIsConsole();
    LineEditor editor;
    FormView view{std::string(title)};
    if (!fallback) writeAll(output, console, view.Draw(editor, consoleWidth(output)));
    wchar_t pendingHigh = 0;
    bool done = fallback;
    while (!done) {
      INPUT_RECORD record{};
      DWORD read = 0;
      if (!ReadConsoleInputW(input, &record, 1, &read) || read == 0) {
        aborted = true;
        break;
      }
      if (record.EventType != KEY_EVENT) continue;
      const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
      // A character typed as Alt+numpad, or pasted from outside the keyboard
      // layout, arrives with the Alt key's release.
      bool altComposed =
          !key.bKeyDown && key.wVirtualKeyCode == VK_MENU && key.uChar.UnicodeChar != 0;
      if (!key.bKeyDown && !altComposed) continue;
      std::string bytes = keyBytes(key, pendingHigh);
      WORD count = altComposed ? 1 : key.wRepeatCount;
      for (WORD repeat = 0; repeat < count && !done; ++repeat) {
        for (char byte : bytes) {
          auto outcome = editor.Feed(static_cast<unsigned char>(byte));
          if (outcome == LineEditor::Outcome::kSubmitted) {
            result = editor.Text();
            done = true;
            break;
          }
          if (outcome == LineEditor::Outcome::kAborted) {
            aborted = true;
            done = true;
            break;
          }
        }
      }
      if (!done && !bytes.empty()) {
        writeAll(output, console, view.Draw(editor, consoleWidth(output)));
      }
    }
    if (!fallback) writeAll(output, console, view.Erase());
  }
  if (owned != INVALID_HANDLE_VALUE) CloseHandle(owned);
  if (fallback) return RunLinePrompt(title, std::cin, std::cout);
  if (aborted) return errors::Error("user aborted");
  return result;
}
#else
namespace {

// Raw mode on a terminal, restored when destroyed.
class RawMode {
 public:
  explicit RawMode(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) return;
    termios raw = saved_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    active_ = ::tcsetattr(fd_, TCSAFLUSH, &raw) == 0;
  }
  ~RawMode() {
    if (active_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  bool Active() const { return active_; }

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

// The terminal's width in columns, read again for every draw so that a
// resized window is followed; 80 when it cannot be told.
int terminalWidth(int input) {
  for (int fd : {STDERR_FILENO, input}) {
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  }
  return 80;
}

void writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

errors::Result<std::string> RunTextForm(std::string_view title) {
  int input = STDIN_FILENO;
  int owned = -1;
  if (!::isatty(input)) {
    owned = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (owned < 0) {
      return errors::Error(std::string("could not open a new TTY: open /dev/tty: ") +
                           std::strerror(errno));
    }
    input = owned;
  }
  std::string result;
  bool aborted = false;
  {
    RawMode raw(input);
    if (!raw.Active()) {
      if (owned >= 0) ::close(owned);
      return errors::Error("could not put the terminal into raw mode");
    }
    LineEditor editor;
    FormView view{std::string(title)};
    writeAll(STDERR_FILENO, view.Draw(editor, terminalWidth(input)));
    for (;;) {
      unsigned char byte;
      ssize_t n = ::read(input, &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        aborted = true;
        break;
      }
      auto outcome = editor.Feed(byte);
      if (outcome == LineEditor::Outcome::kSubmitted) {
        result = editor.Text();
        break;
      }
      if (outcome == LineEditor::Outcome::kAborted) {
        aborted = true;
        break;
      }
      writeAll(STDERR_FILENO, view.Draw(editor, terminalWidth(input)));
    }
    writeAll(STDERR_FILENO, view.Erase());
  }
  if (owned >= 0) ::close(owned);
  if (aborted) return errors::Error("user aborted");
  return result;
}
#endif

}  // namespace vantorel::terminal
