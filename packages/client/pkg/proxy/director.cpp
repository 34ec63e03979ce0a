#include <algorithm>
#include <array>
#include <boost/url/encode.hpp>
#include <boost/url/grammar/charset.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "packages/client/errors/url_mask.hpp"
#include "packages/client/http/ascii.hpp"
#include "packages/client/http/header_sets.hpp"
#include "packages/client/logging/logging.hpp"
#include "packages/client/pkg/proxy/case_folding.hpp"
#include "packages/client/pkg/proxy/header_rules.hpp"
#include "packages/client/pkg/proxy/reverse_proxy.hpp"
#include "packages/client/text/utf8.hpp"

namespace vantorel::proxy {
namespace {

namespace http = boost::beast::http;

// Calls fn with every non-empty comma-separated token of the `name` headers.
template <typename Fn>
void forEachToken(const http::fields& fields, std::string_view name, Fn fn) {
  auto range = fields.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) ForEachToken(it->value(), fn);
}

// Characters a URL path carries unescaped: unreserved ones and the
// sub-delimiters that keep their meaning inside a path. Narrower than RFC
// 3986's path characters (it escapes "!'()*"), as the forwarded paths' tests
// pin.
constexpr boost::urls::grammar::lut_chars kPathKeeps = boost::urls::unreserved_chars + "$&+,/:;=@";

std::string escapePath(std::string_view path) { return boost::urls::encode(path, kPathKeeps); }

// True when `raw` is a well-formed escaped path: every character is one a
// path may carry as it is, or part of an escape (the escapes themselves were
// checked by decoding). Brackets are taken as clients send them.
bool validEscapedPath(std::string_view raw) {
  static constexpr boost::urls::grammar::lut_chars kValid = kPathKeeps + "%!'()*[]";
  return boost::urls::grammar::find_if_not(raw.data(), raw.data() + raw.size(), kValid) ==
         raw.data() + raw.size();
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// An authority as a request target may carry it: a host, a port where one is
// required, no user information.
bool validAuthority(std::string_view text, bool portRequired) {
  auto parsed = boost::urls::parse_authority(text);
  return parsed && !parsed->has_userinfo() && !parsed->encoded_host().empty() &&
         (parsed->has_port() || !portRequired);
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (SimpleFold(text::NextRune(a, i)) != SimpleFold(text::NextRune(b, j))) return false;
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
  auto escaped = boost::urls::make_pct_string_view(text);
  if (!escaped) return false;
  out = escaped->decode();
  return true;
}

bool HasToken(const http::fields& fields, std::string_view name, std::string_view token) {
  bool found = false;
  forEachToken(fields, name, [&](std::string_view t) {
    found = found || vantorel::http::EqualsIgnoreCase(t, token);
  });
  return found;
}

HopByHop::HopByHop(const http::fields& fields) {
  forEachToken(fields, "Connection", [this](std::string_view token) { named_.push_back(token); });
  std::sort(named_.begin(), named_.end(),
            [this](std::string_view x, std::string_view y) { return compare(x, y) < 0; });
}

int HopByHop::compare(std::string_view a, std::string_view b) const {
  ++comparisons_;
  return vantorel::http::CompareIgnoreCase(a, b);
}

bool HopByHop::operator()(http::field field, std::string_view name) const {
  // The fixed set has only known names: a field of unknown name is never in it.
  if (field != http::field::unknown && vantorel::http::IsHopByHop(name)) return true;
  auto at = std::lower_bound(
      named_.begin(), named_.end(), name,
      [this](std::string_view x, std::string_view y) { return compare(x, y) < 0; });
  return at != named_.end() && compare(*at, name) == 0;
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

bool IsProtocolList(std::string_view value) {
  for (char c : value) {
    if (!vantorel::http::IsTokenChar(c) && c != '/' && c != ',' && c != ' ' && c != '\t')
      return false;
  }
  return true;
}

std::optional<RequestTarget> ParseRequestTarget(http::verb method, std::string_view target) {
  RequestTarget out;
  if (method == http::verb::connect) {
    // Only the authority of the tunnel's other end, with its port.
    out.form = TargetForm::kAuthority;
    out.authority = target;
    if (!validAuthority(target, true)) return std::nullopt;
    return out;
  }
  if (target == "*") {
    if (method != http::verb::options) return std::nullopt;
    out.form = TargetForm::kAsterisk;
    return out;
  }
  std::string_view rest = target;
  if (!target.empty() && target.front() == '/') {
    out.form = TargetForm::kOrigin;
  } else {
    // scheme "://" authority, then the path and query as in the origin form.
    std::size_t colon = target.find(':');
    if (colon == std::string_view::npos || colon == 0 || !isAlpha(target.front())) {
      return std::nullopt;
    }
    for (char c : target.substr(0, colon)) {
      if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
        return std::nullopt;
      }
    }
    if (target.substr(colon + 1, 2) != "//") return std::nullopt;
    rest = target.substr(colon + 3);
    std::size_t end = rest.find_first_of("/?");
    out.form = TargetForm::kAbsolute;
    out.authority = rest.substr(0, end);
    if (!validAuthority(out.authority, false)) return std::nullopt;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  std::size_t mark = rest.find('?');
  out.path = rest.substr(0, mark);
  if (mark != std::string_view::npos) out.query = rest.substr(mark + 1);
  return out;
}

ReverseProxy::ReverseProxy(boost::urls::url target) : target_(std::move(target)) {
  // Schemes compare without regard to case; the lower-case form is the one
  // that goes on.
  if (target_.has_scheme()) {
    target_.set_scheme(vantorel::http::ToLower(target_.scheme()));
  }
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

std::string ReverseProxy::OutgoingTarget(const RequestTarget& requestTarget) const {
  switch (requestTarget.form) {
    case TargetForm::kAuthority:
      return std::string(requestTarget.authority);
    case TargetForm::kAsterisk:
      return "*";
    case TargetForm::kOrigin:
    case TargetForm::kAbsolute:
      break;
  }
  std::string_view rawPath = requestTarget.path;
  std::string decoded;
  if (!Unescape(rawPath, decoded)) decoded = rawPath;
  std::string joined = singleJoiningSlash(path_, decoded);
  // The client's escaping stands wherever it still spells the joined path.
  std::string out =
      decoded == joined && validEscapedPath(rawPath) ? std::string(rawPath) : escapePath(joined);
  if (requestTarget.query) {
    out += '?';
    out.append(*requestTarget.query);
  }
  return out;
}

errors::Result<std::shared_ptr<const ReverseProxy>> setup(const types::RemoteConfig& remoteConfig) {
  auto parsed = boost::urls::parse_uri_reference(remoteConfig.TargetUrl);
  if (!parsed) {
    return errors::Error("failed to parse target URL: " + parsed.error().message());
  }
  auto proxy = std::make_shared<const ReverseProxy>(boost::urls::url(*parsed));
  logging::Info("Created reverse proxy",
                {{"server_port", remoteConfig.ServerPort},
                 // The log must not hold a password.
                 {"target_url", errors::MaskUrlPassword(remoteConfig.TargetUrl)},
                 {"target_port", remoteConfig.TargetPort}});
  return std::shared_ptr<const ReverseProxy>(std::move(proxy));
}

}  // namespace vantorel::proxy
