#include "packages/client/errors/url_mask.hpp"

namespace vantorel::errors {
namespace {

constexpr std::string_view kMask = "***";

// Where the authority of `url` starts: after "://", or at the start when the
// text has no scheme separator.
std::size_t authorityStart(std::string_view url) {
  std::size_t separator = url.find("://");
  return separator == std::string_view::npos ? 0 : separator + 3;
}

}  // namespace

std::string MaskUrlPassword(std::string_view url) {
  std::size_t start = authorityStart(url);
  std::size_t slash = url.find('/', start);
  std::string_view authority =
      url.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += kMask;
  out += url.substr(start + at);
  return out;
}

std::string MaskUrlPasswords(std::string_view text) {
  constexpr std::string_view kEnd = " \t\r\n'\"<>`";
  std::string out;
  std::size_t done = 0;
  for (std::size_t separator = text.find("://"); separator != std::string_view::npos;
       separator = text.find("://", separator + 3)) {
    std::size_t end = text.find_first_of(kEnd, separator + 3);
    if (end == std::string_view::npos) end = text.size();
    // The URL starts at its scheme: the letters, digits, "+", "-" and "."
    // before "://".
    std::size_t begin = separator;
    while (begin > done) {
      char c = text[begin - 1];
      bool schemeChar = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
      if (!schemeChar) break;
      --begin;
    }
    out += text.substr(done, begin - done);
    out += MaskUrlPassword(text.substr(begin, end - begin));
    done = end;
    separator = end < 3 ? 0 : end - 3;  // the next search starts at `end`
  }
  out += text.substr(done);
  return out;
}

}  // namespace vantorel::errors
