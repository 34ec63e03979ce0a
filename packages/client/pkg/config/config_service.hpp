#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "packages/client/errors/errors.hpp"
#include "packages/client/pkg/types/types.hpp"
#include "packages/client/utils/registry.hpp"

namespace vantorel::config {

// The configuration store: the API key (LocalConfig) and the controller's
// proxy settings (RemoteConfig), each cached in memory and kept as a JSON file
// in "vantorel_proxy_config" beside the executable. Cached records are never
// changed in place; a load or write that succeeds swaps the reference under a
// short lock, so any task may read a record while the reload replaces it.
// The registry is not owned; it may be null for a service that only writes
// the key file.
class Service {
 public:
  explicit Service(const utils::ServiceRegistry* serviceRegistry);

  // The cached key record, loaded on first use.
  errors::Result<std::shared_ptr<const types::LocalConfig>> GetLocalConfig();
  // The cached remote record, loaded (fetched or read back) on first use.
  // When its own load fails while another load has cached a record, that
  // record is returned.
  errors::Result<std::shared_ptr<const types::RemoteConfig>> GetRemoteConfig();
  // Takes the key from PROXY_API_KEY, else from "local.config.json".
  errors::Error LoadLocalConfig();
  // Fetches from the controller and saves the file; falls back to the file
  // when the controller fails. The file's record does not replace one that
  // another load fetched from the controller meanwhile, which is newer.
  errors::Error LoadRemoteConfig();
  // Writes "local.config.json" (0600) and caches the record.
  errors::Error WriteLocalConfig(const types::LocalConfig& config);
  // Writes "remote.config.json" (0666 less umask); the cache is not touched.
  errors::Error WriteRemoteConfig(const types::RemoteConfig& config);
  // The cached remote record at this moment, or nullptr.
  std::shared_ptr<const types::RemoteConfig> CachedRemoteConfig() const;

  // The record that the latest GetRemoteConfig handed out, that is the one
  // the proxy's latest start runs with (nullptr before any), and whether a
  // GetRemoteConfig is still loading one.
  struct StartedRecord {
    std::shared_ptr<const types::RemoteConfig> record;
    bool loading = false;
  };
  StartedRecord StartedRemoteConfig() const;
  // Whether the latest request to the controller for the configuration ran
  // into its time limit (the controller hangs or cannot be reached in time),
  // so that the record in use came from the saved file. A controller that
  // answered, however badly, or refused at once does not count.
  bool ControllerTimedOut() const;

 private:
  errors::Result<std::string> getConfigDirectory();
  std::shared_ptr<const types::LocalConfig> cachedLocalConfig() const;
  void setLocalConfig(std::shared_ptr<const types::LocalConfig> config);

  mutable std::mutex mutex_;  // guards the two references only
  // Serialises file writes: overlapping writers of one file would share its
  // temporary file, and one could publish the other's half-written text.
  std::mutex writeMutex_;
  std::shared_ptr<const types::LocalConfig> localConfig_;
  std::shared_ptr<const types::RemoteConfig> remoteConfig_;
  // Guarded by mutex_ as well.
  std::shared_ptr<const types::RemoteConfig> startedRemoteConfig_;
  int remoteConfigStarts_ = 0;        // GetRemoteConfig calls loading now
  std::uint64_t fetchedRecords_ = 0;  // records fetched from the controller so far
  bool controllerTimedOut_ = false;
  const utils::ServiceRegistry* serviceRegistry_;
};

std::unique_ptr<Service> NewConfigService(const utils::ServiceRegistry* serviceRegistry);

}  // namespace vantorel::config
