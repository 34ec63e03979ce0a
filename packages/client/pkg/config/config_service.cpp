#include "packages/client/pkg/config/config_service.hpp"

#include <utility>

#include "packages/client/logging/logging.hpp"
#include "packages/client/pkg/api/client.hpp"
#include "packages/client/pkg/api/http.hpp"
#include "packages/client/pkg/environment/environment.hpp"
#include "packages/client/pkg/types/json.hpp"
#include "packages/client/platform/files.hpp"
#include "packages/client/utils/utils.hpp"

namespace vantorel::config {
namespace {

constexpr const char* kDirectoryName = "vantorel_proxy_config";
constexpr const char* kLocalFile = "local.config.json";
constexpr const char* kRemoteFile = "remote.config.json";
constexpr unsigned kDirectoryMode = 0755;
constexpr unsigned kLocalMode = 0600;
constexpr unsigned kRemoteMode = 0666;

// Reads the record from the first JSON value of file `name` in the
// configuration directory (or reports why the directory is missing).
template <typename Record>
errors::Result<std::shared_ptr<const Record>> readRecord(
    const errors::Result<std::string>& directory, const char* name) {
  if (!directory) return errors::Error::Wrap("failed to get config directory", directory.error());
  auto text = platform::ReadFile(platform::JoinPath(*directory, name));
  if (!text) {
    // Only the opening is an open failure; reading the opened file is part of
    // decoding it.
    bool openFailed = text.error().Message().rfind("open ", 0) == 0;
    return errors::Error::Wrap(
        openFailed ? "failed to open config file" : "failed to decode config", text.error());
  }
  auto record = std::make_shared<Record>();
  if (auto err = types::FromJsonPrefix(*text, *record)) {
    return errors::Error::Wrap("failed to decode config", err);
  }
  return std::shared_ptr<const Record>(std::move(record));
}

// Writes the record's JSON form and one line feed. The file is replaced
// atomically, so a failed write leaves the previous content whole.
template <typename Record>
errors::Error writeRecord(std::mutex& writeMutex, const std::string& path, const Record& record,
                          unsigned mode) {
  std::string text = types::ToJson(record);
  text += '\n';
  std::lock_guard lock(writeMutex);
  if (auto err = platform::ReplaceFile(path, text, mode)) {
    // Only the creation of the new file is an open failure; anything after it
    // failed while writing the text.
    bool openFailed = err.Message().rfind("open ", 0) == 0;
    return errors::Error::Wrap(
        openFailed ? "failed to open config file" : "failed to encode config", err);
  }
  return {};
}

}  // namespace

Service::Service(const utils::ServiceRegistry* registry) : serviceRegistry_(registry) {}

std::unique_ptr<Service> NewConfigService(const utils::ServiceRegistry* serviceRegistry) {
  return std::make_unique<Service>(serviceRegistry);
}

std::shared_ptr<const types::LocalConfig> Service::cachedLocalConfig() const {
  std::lock_guard lock(mutex_);
  return localConfig_;
}

std::shared_ptr<const types::RemoteConfig> Service::CachedRemoteConfig() const {
  std::lock_guard lock(mutex_);
  return remoteConfig_;
}

void Service::setLocalConfig(std::shared_ptr<const types::LocalConfig> config) {
  std::lock_guard lock(mutex_);
  localConfig_ = std::move(config);
}

errors::Result<std::string> Service::getConfigDirectory() {
  return utils::DirectoryBesideExecutable(kDirectoryName, kDirectoryMode,
                                          "failed to get current executable directory",
                                          "failed to create config directory");
}

errors::Error Service::LoadLocalConfig() {
  const auto* env = serviceRegistry_
                        ? serviceRegistry_->Get<environment::Service>(utils::kEnvironmentService)
                        : nullptr;
  if (env != nullptr) {
    // An unset or empty variable is not an error: the key file is read instead.
    if (auto key = env->RequireValue("PROXY_API_KEY")) {
      setLocalConfig(std::make_shared<const types::LocalConfig>(types::LocalConfig{*key}));
      return {};
    }
  }
  auto config = readRecord<types::LocalConfig>(getConfigDirectory(), kLocalFile);
  if (!config) return config.error();
  setLocalConfig(std::move(*config));
  return {};
}

errors::Result<std::shared_ptr<const types::LocalConfig>> Service::GetLocalConfig() {
  if (auto cached = cachedLocalConfig()) return cached;
  if (auto err = LoadLocalConfig()) return errors::Error::Wrap("failed to load config", err);
  return cachedLocalConfig();
}

errors::Error Service::LoadRemoteConfig() {
  std::uint64_t fetchedBefore = 0;
  {
    std::lock_guard lock(mutex_);
    fetchedBefore = fetchedRecords_;
  }
  auto* client =
      serviceRegistry_ ? serviceRegistry_->Get<api::Client>(utils::kApiService) : nullptr;
  errors::Result<types::RemoteConfig> fetched =
      client ? client->GetConfig() : errors::Error("api_service is not registered");
  if (fetched) {
    auto config = std::make_shared<const types::RemoteConfig>(std::move(*fetched));
    {
      std::lock_guard lock(mutex_);
      remoteConfig_ = config;
      ++fetchedRecords_;
      controllerTimedOut_ = false;
    }
    if (auto err = WriteRemoteConfig(*config)) {
      logging::Warn("failed to save remote config", {{"error", err}});
    }
    return {};
  }

  {
    std::lock_guard lock(mutex_);
    // A fetch that began later and succeeded first has the last word.
    if (fetchedRecords_ == fetchedBefore) controllerTimedOut_ = fetched.error().Is(api::TimedOut());
  }
  logging::Warn("loading the remote config failed", {{"error", fetched.error()}});
  auto config = readRecord<types::RemoteConfig>(getConfigDirectory(), kRemoteFile);
  if (!config) return config.error();
  std::lock_guard lock(mutex_);
  if (fetchedRecords_ == fetchedBefore) remoteConfig_ = std::move(*config);
  return {};
}

errors::Result<std::shared_ptr<const types::RemoteConfig>> Service::GetRemoteConfig() {
  {
    std::lock_guard lock(mutex_);
    if (remoteConfig_) {
      startedRemoteConfig_ = remoteConfig_;
      return remoteConfig_;
    }
    ++remoteConfigStarts_;
  }
  errors::Error err = LoadRemoteConfig();
  std::lock_guard lock(mutex_);
  --remoteConfigStarts_;
  // A reload may have cached a record while this load waited and failed.
  if (!remoteConfig_) return errors::Error::Wrap("failed to load config", err);
  startedRemoteConfig_ = remoteConfig_;
  return remoteConfig_;
}

Service::StartedRecord Service::StartedRemoteConfig() const {
  std::lock_guard lock(mutex_);
  return {startedRemoteConfig_, remoteConfigStarts_ > 0};
}

bool Service::ControllerTimedOut() const {
  std::lock_guard lock(mutex_);
  return controllerTimedOut_;
}

errors::Error Service::WriteLocalConfig(const types::LocalConfig& config) {
  auto directory = getConfigDirectory();
  if (!directory) return errors::Error::Wrap("failed to get config directory", directory.error());
  if (auto err = writeRecord(writeMutex_, platform::JoinPath(*directory, kLocalFile), config,
                             kLocalMode)) {
    return err;
  }
  setLocalConfig(std::make_shared<const types::LocalConfig>(config));
  return {};
}

errors::Error Service::WriteRemoteConfig(const types::RemoteConfig& config) {
  auto directory = getConfigDirectory();
  if (!directory) return errors::Error::Wrap("failed to get config directory", directory.error());
  return writeRecord(writeMutex_, platform::JoinPath(*directory, kRemoteFile), config, kRemoteMode);
}

}  // namespace vantorel::config
