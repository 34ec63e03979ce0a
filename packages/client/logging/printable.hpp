#pragma once

namespace vantorel::logging {

// Whether a code point is printable: a letter, mark, number, punctuation or
// symbol (general categories L, M, N, P, S), or the ASCII space. Controls,
// format characters, private use, surrogates, unassigned code points and
// every other separator are not.
bool IsPrintable(char32_t rune);

}  // namespace vantorel::logging
