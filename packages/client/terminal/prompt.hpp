#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

#include "packages/client/errors/errors.hpp"

namespace vantorel::terminal {

// A one-field text form on the terminal: the title, then an editable line.
// Drawn on standard error and removed from the screen when it ends; keys are
// read from standard input when it is a terminal, else from the terminal
// device itself. Enter submits the text; Ctrl+C ends the form with the error
// "user aborted". Fails at once when there is no terminal. On a Windows
// console that cannot show VT sequences the line prompt (below, on standard
// input and output) runs instead.
errors::Result<std::string> RunTextForm(std::string_view title);

// The plain form used when TERM is "dumb": prints the title and an empty line
// on `out`, then "Input: ", reads one line from `in` and echoes it after
// "Input: ". Never fails; at end of input the text is empty.
std::string RunLinePrompt(std::string_view title, std::istream& in, std::ostream& out);

// The line editor behind the form, separate from any terminal so that it can
// be tested: feeds it bytes as they are read and reports what they did.
class LineEditor {
 public:
  enum class Outcome { kEditing, kSubmitted, kAborted };

  // Consumes one byte of input (escape sequences arrive a byte at a time).
  Outcome Feed(unsigned char byte);

  const std::string& Text() const { return text_; }
  // Cursor position as a byte offset into Text(), always on a UTF-8 boundary.
  std::size_t Cursor() const { return cursor_; }

 private:
  void insert(unsigned char byte);
  void moveLeft();
  void moveRight();
  void eraseBefore();
  void eraseAt();
  void eraseWordBefore();
  void handleEscape(std::string_view sequence);

  std::string text_;
  std::size_t cursor_ = 0;
  std::string escape_;  // an escape sequence being read
};

// The drawing of the form, separate from any terminal so that it can be
// tested: the escape sequences that draw it on the lines from the cursor's
// down, redraw it in place and remove it, never touching a line above it.
// The form takes four lines (title, field, an empty line, help) and each line
// is kept narrower than the terminal, so none wraps: a field longer than the
// line scrolls sideways to keep the cursor in view. Between draws the cursor
// rests on the field's line, at the editor's cursor.
class FormView {
 public:
  explicit FormView(std::string title) : title_(std::move(title)) {}

  // The form for the editor's state on a terminal `width` columns wide: the
  // first draw starts at the beginning of the cursor's line, later ones
  // replace the previous drawing.
  std::string Draw(const LineEditor& editor, int width);
  // Removes the form and leaves the cursor at the start of the line where
  // it began; nothing when it was never drawn.
  std::string Erase() const;

 private:
  std::string title_;
  bool drawn_ = false;
  std::size_t scroll_ = 0;  // the field's first character shown
};

}  // namespace vantorel::terminal
