#pragma once

#include <cstdint>
#include <string>

namespace vantorel::types {

// The agent's own settings.
struct LocalConfig {
  std::string ApiKey;  // "api_key"

  friend bool operator==(const LocalConfig&, const LocalConfig&) = default;
};

// The proxy settings the controller hands out. Field order is the JSON order.
struct RemoteConfig {
  std::string ServerName;        // "server_name"
  std::uint64_t ServerPort = 0;  // "server_port"
  std::string TargetUrl;         // "target_url"
  std::uint64_t TargetPort = 0;  // "target_port"

  friend bool operator==(const RemoteConfig&, const RemoteConfig&) = default;
};

// The TLS certificate and key the controller hands out, as PEM text.
struct Certificates {
  std::string Certificate;  // "certificate"
  std::string PrivateKey;   // "private_key"

  friend bool operator==(const Certificates&, const Certificates&) = default;
};

// Where the certificate files lie. Never encoded as JSON.
struct CertificatePaths {
  std::string PrivateKeyPath;
  std::string CertificatePath;

  friend bool operator==(const CertificatePaths&, const CertificatePaths&) = default;
};

// A notification to the controller.
struct Event {
  std::string EventType;  // "eventType"
  std::string Code;       // "code"
  std::string Details;    // "details"

  friend bool operator==(const Event&, const Event&) = default;
};

}  // namespace vantorel::types
