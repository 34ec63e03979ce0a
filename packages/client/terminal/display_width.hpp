#pragma once

namespace vantorel::terminal {

// The number of terminal columns a code point takes: 0 for combining marks
// and format characters, 2 for East Asian wide and fullwidth characters, 1
// for everything else.
int DisplayWidth(char32_t rune);

}  // namespace vantorel::terminal
