/*
 * Runs the HTTPS proxy once, from reading the settings to shutdown, on the task that calls Start.
 * The steps depend on each other: the settings give the forwarding, the certificate service gives
 * the TLS context, and the listener needs both. A failure in these steps returns a wrapped error
 * before any port is opened. Service::run treats the return of Start as the end of the run, which
 * lets a waiting Restart begin the next one.
 */
#include "packages/client/pkg/proxy/proxy_run.hpp"

#include "packages/client/logging/logging.hpp"
#include "packages/client/pkg/certificates/certificate_service.hpp"
#include "packages/client/pkg/config/config_service.hpp"
#include "packages/client/pkg/proxy/reverse_proxy.hpp"
#include "packages/client/server/https_server.hpp"
#include "packages/client/server/tls.hpp"

namespace vantorel::proxy {

using errors::Error;

Server::Server(const utils::ServiceRegistry* registry) : serviceRegistry_(registry) {}

std::unique_ptr<Server> NewServer(const utils::ServiceRegistry* serviceRegistry) {
  return std::make_unique<Server>(serviceRegistry);
}

Error Server::Start(const runtime::ContextPtr& ctx) {
  auto* configService = serviceRegistry_->Get<config::Service>(utils::kConfigService);
  if (configService == nullptr) {
    return Error::Wrap("failed to get remote configuration",
                       Error("no configuration service registered"));
  }
  auto remoteConfig = configService->GetRemoteConfig();
  if (!remoteConfig.ok()) {
    return Error::Wrap("failed to get remote configuration", remoteConfig.error());
  }
  // The run keeps this record even when the reload replaces the cached one.
  const std::shared_ptr<const types::RemoteConfig> settings = *remoteConfig;

  auto proxy = setup(*settings);
  if (!proxy.ok()) return Error::Wrap("failed to setup proxy", proxy.error());

  auto* certificateService =
      serviceRegistry_->Get<certificates::Service>(utils::kCertificatesService);
  if (certificateService == nullptr) {
    return Error::Wrap("failed to get certificate paths",
                       Error("no certificate service registered"));
  }
  // A failed download does not end the run: the pair is still loaded from the service's paths, and
  // an error there does end it.
  if (auto err = certificateService->Download()) {
    logging::Warn("failed to download certificates", {{"error", err}});
  }
  auto paths = certificateService->GetPaths();
  if (!paths.ok()) return Error::Wrap("failed to get certificate paths", paths.error());

  // Declared outside the block, with an error as placeholder, so that the result outlives the
  // lock.
  errors::Result<std::shared_ptr<boost::asio::ssl::context>> tls = Error();
  {
    // Held only while both files are read; the run blocks below until its context ends and must
    // not keep the lock that long.
    auto lock = certificateService->LockPair();
    tls = server::LoadServerTls(paths->CertificatePath, paths->PrivateKeyPath, {"h2", "http/1.1"});
  }
  if (!tls.ok()) return Error::Wrap("failed to load certificates", tls.error());

  server::HttpsServer httpsServer(*tls, requestHandler(settings->ServerName, *proxy));
  logging::Info("Starting server", {{"port", settings->ServerPort}});
  // A run cancelled while it was starting does not take the port from the
  // run that replaces it.
  if (!ctx->Done()) {
    // A failed listen is only logged: the run still waits for its cancel and can then return
    // success.
    if (auto err = httpsServer.Listen(settings->ServerPort)) {
      logging::Error("failed to start server", {{"error", err}});
    }
  }

  ctx->Wait();
  logging::Info("Shutting down server...");
  if (auto err = httpsServer.Shutdown()) return Error::Wrap("failed to shutdown server", err);
  return {};
}

}  // namespace vantorel::proxy
