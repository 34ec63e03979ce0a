#pragma once

#include <string>

#include "packages/client/errors/errors.hpp"

namespace vantorel::environment {

// Access to environment values.
class Service {
 public:
  virtual ~Service() = default;
  // The value of `key` when set and not empty, unchanged; else the error
  // "<key> is not set".
  virtual errors::Result<std::string> RequireValue(const std::string& key) const = 0;
};

// Service over the process environment. Stateless; safe from any task.
class OsService final : public Service {
 public:
  errors::Result<std::string> RequireValue(const std::string& key) const override;
};

}  // namespace vantorel::environment
