#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "packages/client/errors/errors.hpp"

namespace vantorel::terminal {

// A one-field text form on the terminal: the title, then an editable line.
// Drawn on standard error and removed from the screen when it ends; keys are
// read from standard input when it is a terminal, else from the terminal
// device itself. Enter submits the text; Ctrl+C ends the form with the error
// "user aborted". Fails at once when there is no terminal.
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

}  // namespace vantorel::terminal
