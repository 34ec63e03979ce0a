#pragma once

#include <memory>
#include <string>

#include "packages/client/errors/errors.hpp"
#include "packages/client/pkg/types/types.hpp"

namespace vantorel::api {

// The controller's HTTP API as the agent uses it. One instance serves the
// whole runtime and is safe for concurrent use by several tasks; each call
// blocks its caller until the exchange ends.
class Client {
 public:
  virtual ~Client() = default;
  // GET /configuration.
  virtual errors::Result<types::RemoteConfig> GetConfig() = 0;
  // GET /certificates.
  virtual errors::Result<types::Certificates> GetCertificates() = 0;
  // POST /event with the event as JSON.
  virtual errors::Error SendEvent(const types::Event& event) = 0;
  // POST /heartbeat without body.
  virtual errors::Error SendHeartbeat() = 0;
};

}  // namespace vantorel::api
