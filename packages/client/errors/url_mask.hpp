#pragma once

#include <string>
#include <string_view>

namespace vantorel::errors {

// The URL with the password of its user information replaced by "***"
// ("http://user:***@host/path"), for error texts and log lines. The text
// need not parse as a URL: the user information is whatever stands between
// "://" (or the start, when there is none) and the last "@" before the first
// "/" after it; the user name before the first ":" is kept. A URL without a
// password comes back unchanged.
std::string MaskUrlPassword(std::string_view url);

// `text` with MaskUrlPassword applied to every URL ("scheme://...") in it,
// each taken to end at white space, a quote or an angle bracket.
std::string MaskUrlPasswords(std::string_view text);

}  // namespace vantorel::errors
