#include <array>
#include <boost/url/parse.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "packages/client/logging/logging.hpp"
#include "packages/client/pkg/proxy/header_rules.hpp"
#include "packages/client/pkg/proxy/reverse_proxy.hpp"

namespace vantorel::proxy {
namespace {

namespace http = boost::beast::http;

bool isAsciiSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && isAsciiSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isAsciiSpace(text.back())) text.remove_suffix(1);
  return text;
}

bool iequalsAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

// Calls fn with every non-empty comma-separated token of the `name` headers.
template <typename Fn>
void forEachToken(const http::fields& fields, std::string_view name, Fn fn) {
  auto range = fields.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view value = it->value();
    while (!value.empty()) {
      std::size_t comma = value.find(',');
      std::string_view token = trim(value.substr(0, comma));
      if (!token.empty()) fn(token);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
}

// Characters a URL path carries unescaped: unreserved ones and the
// sub-delimiters that keep their meaning inside a path.
bool pathKeeps(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (pathKeeps(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// True when `raw` is a well-formed escaped path: every character is one a
// path may carry as it is, or part of an escape.
bool validEscapedPath(std::string_view raw) {
  static constexpr std::string_view kAlsoAllowed = "!$&'()*+,;=:@[]";
  for (unsigned char c : raw) {
    if (c == '%' || pathKeeps(c) ||
        kAlsoAllowed.find(static_cast<char>(c)) != std::string_view::npos) {
      continue;
    }
    return false;
  }
  return true;
}

// Decodes one UTF-8 character at `i`, advancing it; malformed input yields
// U+FFFD for one byte.
char32_t nextRune(std::string_view text, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int length = b0 >= 0xF0 && b0 < 0xF5 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 && b0 < 0xE0 ? 2 : 0;
  if (length == 0 || i + length > text.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t rune = b0 & (0xFF >> (length + 1));
  for (int k = 1; k < length; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    rune = (rune << 6) | (b & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (rune < kMin[length] || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += length;
  return rune;
}

// The representative of a character's simple case-folding class: the
// characters that fold together map to the same value.
char32_t foldRune(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + 32 : r;
  if (r < 0x100) {
    if (r == 0xB5) return 0x3BC;  // micro sign and Greek mu
    if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 32;
    return r;
  }
  if (r < 0x180) {
    if (r == 0x130 || r == 0x131 || r == 0x138 || r == 0x149) return r;  // fold only to themselves
    if (r == 0x178) return 0xFF;
    if (r == 0x17F) return 's';
    bool pairedOnOdd = (r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E);
    if (pairedOnOdd) return (r & 1) ? r + 1 : r;
    return (r & 1) ? r : r + 1;
  }
  if (r == 0x345 || r == 0x1FBE) return 0x3B9;
  if (r >= 0x370 && r < 0x400) {
    if (r == 0x386) return 0x3AC;
    if (r >= 0x388 && r <= 0x38A) return r + 37;
    if (r == 0x38C) return 0x3CC;
    if (r == 0x38E || r == 0x38F) return r + 63;
    if ((r >= 0x391 && r <= 0x3A1) || (r >= 0x3A3 && r <= 0x3AB)) return r + 32;
    switch (r) {
      case 0x3C2:
        return 0x3C3;
      case 0x3D0:
        return 0x3B2;
      case 0x3D1:
      case 0x3F4:
        return 0x3B8;
      case 0x3D5:
        return 0x3C6;
      case 0x3D6:
        return 0x3C0;
      case 0x3F0:
        return 0x3BA;
      case 0x3F1:
        return 0x3C1;
      case 0x3F5:
        return 0x3B5;
      default:
        break;
    }
    if (r >= 0x3D8 && r <= 0x3EF) return (r & 1) ? r : r + 1;
    return r;
  }
  if (r >= 0x400 && r < 0x530) {
    if (r < 0x410) return r + 80;
    if (r < 0x430) return r + 32;
    if ((r >= 0x460 && r <= 0x481) || (r >= 0x48A && r <= 0x4BF) || (r >= 0x4D0)) {
      return (r & 1) ? r : r + 1;
    }
    if (r == 0x4C0) return 0x4CF;
    if (r >= 0x4C1 && r <= 0x4CE) return (r & 1) ? r + 1 : r;
    return r;
  }
  switch (r) {
    case 0x1E9E:
      return 0xDF;
    case 0x2126:
      return 0x3C9;
    case 0x212A:
      return 'k';
    case 0x212B:
      return 0xE5;
    default:
      return r;
  }
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (foldRune(nextRune(a, i)) != foldRune(nextRune(b, j))) return false;
  }
  return i == a.size() && j == b.size();
}

std::string singleJoiningSlash(std::string_view a, std::string_view b) {
  bool aSlash = !a.empty() && a.back() == '/';
  bool bSlash = !b.empty() && b.front() == '/';
  std::string out(a);
  if (aSlash && bSlash) {
    out.append(b.substr(1));
  } else if (!aSlash && !bSlash) {
    out += '/';
    out.append(b);
  } else {
    out.append(b);
  }
  return out;
}

bool Unescape(std::string_view text, std::string& out) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return false;
    int hi = hex(text[i + 1]);
    int lo = hex(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

bool HasToken(const http::fields& fields, std::string_view name, std::string_view token) {
  bool found = false;
  forEachToken(fields, name, [&](std::string_view t) { found = found || iequalsAscii(t, token); });
  return found;
}

HopByHop::HopByHop(const http::fields& fields)
    : fields_(fields), named_(fields.count(http::field::connection) > 0) {}

bool HopByHop::operator()(const http::fields::value_type& field) const {
  switch (field.name()) {
    case http::field::connection:
    case http::field::proxy_connection:
    case http::field::keep_alive:
    case http::field::proxy_authenticate:
    case http::field::proxy_authorization:
    case http::field::te:
    case http::field::trailer:
    case http::field::transfer_encoding:
    case http::field::upgrade:
      return true;
    default:
      return named_ && HasToken(fields_, "Connection", field.name_string());
  }
}

void CopyEndToEnd(const http::fields& from, http::fields& to) {
  HopByHop hopByHop(from);
  for (const auto& field : from) {
    if (!hopByHop(field)) to.insert(field.name_string(), field.value());
  }
}

std::string UpgradeType(const http::fields& fields) {
  if (!HasToken(fields, "Connection", "Upgrade")) return "";
  auto it = fields.find("Upgrade");
  return it == fields.end() ? "" : std::string(it->value());
}

bool IsPrintableAscii(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

ReverseProxy::ReverseProxy(boost::urls::url target) : target_(std::move(target)) {
  path_ = target_.path();
  host_ = target_.encoded_host_and_port();
  std::string scheme(target_.scheme());
  if (scheme.empty()) {
    unusable_ = errors::Error("unsupported protocol scheme \"\"");
  } else if (scheme != "http" && scheme != "https") {
    unusable_ = errors::Error("unsupported protocol scheme \"" + scheme + "\"");
  } else if (target_.encoded_host().empty()) {
    unusable_ = errors::Error("no Host in request URL");
  }
  backend_.scheme = scheme;
  backend_.host = target_.encoded_host();
  backend_.port = target_.port();
}

std::string ReverseProxy::OutgoingTarget(std::string_view requestTarget) const {
  std::string_view rawPath = requestTarget;
  std::string_view query;
  bool hasQuery = false;
  if (requestTarget.empty() || requestTarget.front() != '/') {
    // Absolute form: the path and query of the URL.
    auto parsed = boost::urls::parse_absolute_uri(requestTarget);
    if (parsed) {
      rawPath = parsed->encoded_path();
      hasQuery = parsed->has_query();
      query = parsed->encoded_query();
    }
  } else if (std::size_t mark = requestTarget.find('?'); mark != std::string_view::npos) {
    rawPath = requestTarget.substr(0, mark);
    hasQuery = true;
    query = requestTarget.substr(mark + 1);
  }
  std::string decoded;
  if (!Unescape(rawPath, decoded)) decoded = rawPath;
  std::string joined = singleJoiningSlash(path_, decoded);
  // The client's escaping stands wherever it still spells the joined path.
  std::string out =
      decoded == joined && validEscapedPath(rawPath) ? std::string(rawPath) : escapePath(joined);
  if (hasQuery) {
    out += '?';
    out.append(query);
  }
  return out;
}

errors::Result<std::shared_ptr<const ReverseProxy>> setup(const types::RemoteConfig& remoteConfig) {
  auto parsed = boost::urls::parse_uri_reference(remoteConfig.TargetUrl);
  if (!parsed) {
    return errors::Error("failed to parse target URL: " + parsed.error().message());
  }
  auto proxy = std::make_shared<const ReverseProxy>(boost::urls::url(*parsed));
  logging::Info("Created reverse proxy", {{"server_port", remoteConfig.ServerPort},
                                          {"target_url", remoteConfig.TargetUrl},
                                          {"target_port", remoteConfig.TargetPort}});
  return std::shared_ptr<const ReverseProxy>(std::move(proxy));
}

}  // namespace vantorel::proxy
