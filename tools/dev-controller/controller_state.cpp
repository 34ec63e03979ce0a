#include "tools/dev-controller/controller_state.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <filesystem>
#include <limits>

#include "packages/client/platform/files.hpp"

namespace vantorel::devtools {
namespace {

namespace json = boost::json;
using platform::JoinPath;

constexpr unsigned kPrivateMode = 0600;
constexpr unsigned kPublicMode = 0644;

bool exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

errors::Error appendLine(const std::string& path, const std::string& line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kPrivateMode);
  if (fd < 0) return platform::SystemError("open", path, errno);
  std::string data = line + "\n";
  // One write with O_APPEND, so lines of concurrent writers never mix.
  ssize_t written = ::write(fd, data.data(), data.size());
  int writeErrno = errno;
  ::close(fd);
  if (written != static_cast<ssize_t>(data.size())) {
    return platform::SystemError("write", path, written < 0 ? writeErrno : EIO);
  }
  return {};
}

errors::Result<CertificateAuthority> loadOrCreateAuthority(const std::string& directory) {
  std::string certPath = JoinPath(directory, "ca.crt");
  std::string keyPath = JoinPath(directory, "ca.key");
  bool haveCert = exists(certPath);
  bool haveKey = exists(keyPath);
  if (haveCert && haveKey) {
    auto certPem = platform::ReadFile(certPath);
    if (!certPem.ok()) return certPem.error();
    auto keyPem = platform::ReadFile(keyPath);
    if (!keyPem.ok()) return keyPem.error();
    auto authority = CertificateAuthority::FromPem(*certPem, *keyPem);
    if (!authority.ok()) return errors::Error::Wrap("loading " + certPath, authority.error());
    return authority;
  }
  if (haveCert || haveKey) {
    return errors::Error("incomplete authority in " + directory + ": " +
                         (haveCert ? "ca.key" : "ca.crt") +
                         " is missing; remove the other file to start a new authority");
  }
  auto authority = CertificateAuthority::Generate();
  if (!authority.ok()) return authority.error();
  // The key first: a certificate on disk always has its key beside it.
  if (auto err = platform::ReplaceFile(keyPath, authority->PrivateKeyPem(), kPrivateMode)) {
    return err;
  }
  if (auto err = platform::ReplaceFile(certPath, authority->CertificatePem(), kPublicMode)) {
    return err;
  }
  return authority;
}

std::string defaultConfiguration() {
  json::object config;
  config["server_name"] = "localhost";
  config["server_port"] = 8443;
  config["target_url"] = "http://127.0.0.1:8080";
  config["target_port"] = 8080;
  return json::serialize(config) + "\n";
}

// The four configuration fields, checked.
struct Configuration {
  std::string serverName;
  std::uint64_t serverPort = 0;
  std::string targetUrl;
  std::uint64_t targetPort = 0;
};

errors::Result<Configuration> readConfiguration(const std::string& directory) {
  std::string path = JoinPath(directory, "config.json");
  auto text = platform::ReadFile(path);
  if (!text.ok()) return text.error();
  auto invalid = [&](const std::string& why) {
    return errors::Error("invalid " + path + ": " + why);
  };

  boost::system::error_code ec;
  json::value document = json::parse(*text, ec);
  if (ec) return invalid(ec.message());
  const json::object* object = document.if_object();
  if (!object) return invalid("expected a JSON object");

  Configuration config;
  auto textField = [&](const char* key, std::string& out) -> errors::Error {
    const json::value* value = object->if_contains(key);
    if (!value || !value->is_string())
      return invalid(std::string("\"") + key + "\" must be a string");
    out = std::string(value->get_string());
    return {};
  };
  auto portField = [&](const char* key, std::uint64_t& out) -> errors::Error {
    const json::value* value = object->if_contains(key);
    auto port = value ? value->to_number<std::int64_t>(ec) : 0;
    if (!value || !(value->is_int64() || value->is_uint64()) || ec || port < 0 || port > 65535) {
      return invalid(std::string("\"") + key + "\" must be a port number from 0 to 65535");
    }
    out = static_cast<std::uint64_t>(port);
    return {};
  };
  for (auto err :
       {textField("server_name", config.serverName), portField("server_port", config.serverPort),
        textField("target_url", config.targetUrl), portField("target_port", config.targetPort)}) {
    if (err) return err;
  }
  return config;
}

// Server names become file names: letters, digits, '.', '-' and ':' (IPv6)
// only, and no leading dot, so a name can never leave the directory.
bool safeServerName(const std::string& name) {
  if (name.empty() || name.size() > 253 || name.front() == '.') return false;
  for (char c : name) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '.' || c == '-' || c == ':';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace

ControllerState::ControllerState(std::string directory, CertificateAuthority authority)
    : directory_(std::move(directory)), authority_(std::move(authority)) {}

errors::Result<std::unique_ptr<ControllerState>> ControllerState::Open(
    const std::string& directory) {
  std::error_code ec;
  std::string absolute = std::filesystem::absolute(directory, ec).lexically_normal().string();
  if (ec) return errors::Error("state directory " + directory + ": " + ec.message());
  if (absolute.size() > 1 && absolute.back() == '/') absolute.pop_back();
  if (auto err = platform::CreateDirectories(absolute, 0700)) return err;

  auto authority = loadOrCreateAuthority(absolute);
  if (!authority.ok()) return authority.error();

  std::string configPath = JoinPath(absolute, "config.json");
  if (!exists(configPath)) {
    if (auto err = platform::ReplaceFile(configPath, defaultConfiguration(), kPublicMode)) {
      return err;
    }
  }
  return std::unique_ptr<ControllerState>(new ControllerState(absolute, std::move(*authority)));
}

std::string ControllerState::CaCertificatePath() const { return JoinPath(directory_, "ca.crt"); }

errors::Result<std::string> ControllerState::IssueKey() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return errors::Error("no random bytes for a key");
  static const char kHex[] = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    key += kHex[b >> 4];
    key += kHex[b & 0xf];
  }
  if (auto err = appendLine(JoinPath(directory_, "keys.txt"), key)) return err;
  return key;
}

errors::Result<bool> ControllerState::IsKnownKey(std::string_view key) const {
  if (key.empty()) return false;
  std::string path = JoinPath(directory_, "keys.txt");
  if (!exists(path)) return false;
  auto text = platform::ReadFile(path);
  if (!text.ok()) return text.error();
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line == key) return true;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return false;
}

errors::Result<std::string> ControllerState::ConfigurationJson() const {
  auto config = readConfiguration(directory_);
  if (!config.ok()) return config.error();
  json::object object;
  object["server_name"] = config->serverName;
  object["server_port"] = config->serverPort;
  object["target_url"] = config->targetUrl;
  object["target_port"] = config->targetPort;
  return json::serialize(object);
}

errors::Result<std::string> ControllerState::ServerName() const {
  auto config = readConfiguration(directory_);
  if (!config.ok()) return config.error();
  return config->serverName;
}

errors::Result<IssuedCertificate> ControllerState::CertificatesFor(const std::string& serverName) {
  if (!safeServerName(serverName)) {
    return errors::Error("cannot issue a certificate for server name \"" + serverName +
                         "\": use a host name or an IP address");
  }
  std::string directory = JoinPath(directory_, "certificates");
  std::string certPath = JoinPath(directory, serverName + ".crt");
  std::string keyPath = JoinPath(directory, serverName + ".key");

  std::lock_guard lock(issueMutex_);
  if (exists(certPath) && exists(keyPath)) {
    auto certPem = platform::ReadFile(certPath);
    auto keyPem = platform::ReadFile(keyPath);
    if (certPem.ok() && keyPem.ok()) {
      IssuedCertificate kept{std::move(*certPem), std::move(*keyPem)};
      if (authority_.Vouches(kept)) return kept;
    }
  }
  std::vector<std::string> names{serverName};
  if (serverName != "127.0.0.1") names.push_back("127.0.0.1");
  auto issued = authority_.Issue(names);
  if (!issued.ok()) return issued.error();
  if (auto err = platform::CreateDirectories(directory, 0700)) return err;
  // A write cut short between the two files leaves a pair that Vouches
  // rejects, so the next request issues afresh.
  if (auto err = platform::ReplaceFile(keyPath, issued->PrivateKeyPem, kPrivateMode)) return err;
  if (auto err = platform::ReplaceFile(certPath, issued->CertificatePem, kPublicMode)) return err;
  return issued;
}

}  // namespace vantorel::devtools
