#pragma once

#include <gmock/gmock.h>

#include "packages/client/pkg/api/client.hpp"

namespace vantorel::testing {

// A controller client whose answers a test scripts with gmock.
class MockClient : public api::Client {
 public:
  MOCK_METHOD(errors::Result<types::RemoteConfig>, GetConfig, (), (override));
  MOCK_METHOD(errors::Result<types::Certificates>, GetCertificates, (), (override));
  MOCK_METHOD(errors::Error, SendEvent, (const types::Event& event), (override));
  MOCK_METHOD(errors::Error, SendHeartbeat, (), (override));
};

}  // namespace vantorel::testing
