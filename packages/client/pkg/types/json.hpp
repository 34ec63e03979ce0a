#pragma once

#include <string>
#include <string_view>

#include "packages/client/errors/errors.hpp"
#include "packages/client/pkg/types/types.hpp"

namespace vantorel::types {

// Compact JSON form of a record: every key in field order, no white space,
// '<', '>' and '&' as \u003c, \u003e, \u0026, U+2028/U+2029 escaped, invalid
// UTF-8 bytes as \ufffd. Written by hand: the controller and the files on disk
// expect exactly these escapes, which Boost.JSON's serializer does not make
// (it escapes only quotes, backslashes and control characters, and copies
// invalid UTF-8 through).
std::string ToJson(const LocalConfig& record);
std::string ToJson(const RemoteConfig& record);
std::string ToJson(const Certificates& record);
std::string ToJson(const Event& record);

// Decodes a whole document: exactly one JSON value, white space around it
// allowed, nothing else. `out` is first reset to the empty record. Keys match
// exactly, else ignoring case; a key given twice takes the later value;
// unknown keys are ignored; null leaves a field (or the whole record) as it
// is. Ports must be plain unsigned integers; bytes that are not UTF-8 and
// unpaired surrogates in strings become U+FFFD. Errors read "json: ..." and
// name the offset or the field. On error `out` is left in an unspecified
// state and must not be used. Safe to call from any task.
errors::Error FromJson(std::string_view text, LocalConfig& out);
errors::Error FromJson(std::string_view text, RemoteConfig& out);
errors::Error FromJson(std::string_view text, Certificates& out);
errors::Error FromJson(std::string_view text, Event& out);

// Decodes the first JSON value of `text` after leading white space and
// ignores whatever follows it (the configuration files' reading rule).
errors::Error FromJsonPrefix(std::string_view text, LocalConfig& out);
errors::Error FromJsonPrefix(std::string_view text, RemoteConfig& out);

}  // namespace vantorel::types
