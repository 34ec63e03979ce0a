#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "packages/client/http/ascii.hpp"

namespace vantorel::cli {

// Quoting and string helpers for the parser's messages. Pure functions, safe on any task.

// `s` in double quotes with backslash escapes, as the messages quote user input: control
// characters, invalid UTF-8 bytes and non-printable characters are escaped (\n, \x1b, \u00a0),
// printable UTF-8 is kept.
std::string Quote(std::string_view s);

// One character (a UTF-8 sequence, or a single invalid byte) in single quotes: 'x', '\''.
std::string QuoteRune(std::string_view character);

// The words as a bracketed list, each in back quotes ([`a` `b`]); a word that cannot stand in
// back quotes (a back quote, a control character, invalid UTF-8) is in double quotes instead.
std::string BackquoteList(const std::vector<std::string>& words);

// The number of bytes of the first character of `s`: its UTF-8 sequence, or 1 for an invalid
// byte. `s` must not be empty.
std::size_t FirstCharacterLength(std::string_view s);

// Levenshtein distance between a and b counted in characters, ignoring ASCII case.
std::size_t DistanceIgnoringCase(std::string_view a, std::string_view b);

// ASCII lower case.
using vantorel::http::ToLower;

}  // namespace vantorel::cli
