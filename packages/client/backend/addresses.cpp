#include "packages/client/backend/addresses.hpp"

#include <cstdlib>
#include <vector>

namespace vantorel::backend {
namespace {

std::vector<unsigned char> bytesOf(const boost::asio::ip::address& address) {
  if (address.is_v4()) {
    auto bytes = address.to_v4().to_bytes();
    return {bytes.begin(), bytes.end()};
  }
  auto bytes = address.to_v6().to_bytes();
  return {bytes.begin(), bytes.end()};
}

bool inNetwork(const std::string& cidr, std::size_t slash, const std::string& host) {
  auto ip = ParseIp(host);
  auto network = ParseIp(cidr.substr(0, slash));
  if (!ip || !network || ip->is_v4() != network->is_v4()) return false;
  std::string bitsText = cidr.substr(slash + 1);
  if (bitsText.empty() || bitsText.size() > 3 ||
      bitsText.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  int bits = std::atoi(bitsText.c_str());
  auto a = bytesOf(*ip), n = bytesOf(*network);
  if (bits > static_cast<int>(a.size() * 8)) return false;
  for (int i = 0; i < bits; ++i) {
    int mask = 0x80 >> (i % 8);
    if ((a[i / 8] & mask) != (n[i / 8] & mask)) return false;
  }
  return true;
}

bool ruleMatches(std::string rule, const std::string& host, const std::string& port) {
  if (rule == "*") return true;
  if (auto slash = rule.find('/'); slash != std::string::npos) return inNetwork(rule, slash, host);
  if (auto ruleIp = ParseIp(StripBrackets(rule))) {
    auto ip = ParseIp(host);
    return ip && *ip == *ruleIp;
  }
  // A domain, perhaps with a port; "[v6]:port" is not a domain and was handled above only
  // without a port, so split at the last colon.
  std::string rulePort;
  if (auto colon = rule.rfind(':'); colon != std::string::npos) {
    rulePort = rule.substr(colon + 1);
    rule.resize(colon);
    if (auto ruleIp = ParseIp(StripBrackets(rule))) {
      auto ip = ParseIp(host);
      return ip && *ip == *ruleIp && rulePort == port;
    }
  }
  if (!rulePort.empty() && rulePort != port) return false;
  bool matchBare = true;
  if (rule.starts_with("*.")) rule.erase(0, 1);
  if (rule.starts_with(".")) {
    matchBare = false;
  } else {
    rule.insert(0, ".");
  }
  if (rule.size() < 2) return false;
  std::string name = ToLower(host);
  return name.ends_with(rule) || (matchBare && name == rule.substr(1));
}

}  // namespace

std::string StripBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

std::optional<boost::asio::ip::address> ParseIp(const std::string& host) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return address;
}

bool IsLoopback(const std::string& host) {
  if (ToLower(host) == "localhost") return true;
  auto ip = ParseIp(host);
  return ip && ip->is_loopback();
}

bool NoProxyMatches(std::string_view rules, const std::string& host, const std::string& port) {
  std::size_t start = 0;
  while (start <= rules.size()) {
    std::size_t end = rules.find(',', start);
    if (end == std::string_view::npos) end = rules.size();
    std::string rule = ToLower(rules.substr(start, end - start));
    rule.erase(0, rule.find_first_not_of(" \t"));
    rule.erase(rule.find_last_not_of(" \t") + 1);
    if (!rule.empty() && ruleMatches(rule, host, port)) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace vantorel::backend
