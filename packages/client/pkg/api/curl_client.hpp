#pragma once

#include <memory>
#include <string>

#include "packages/client/pkg/api/client.hpp"
#include "packages/client/pkg/api/http.hpp"

namespace vantorel::api {

// The controller's API over HTTPS: every request carries the API key in
// "X-Api-Key"; replies are judged and decoded the same way for all four
// operations. One instance serves all tasks at once; it owns its HttpClient
// (connections and cookies) and logs nothing.
class CurlClient : public Client {
 public:
  // `baseUrl` without trailing "/", such as "https://host/api/client".
  CurlClient(std::string baseUrl, std::string apiKey, HttpOptions options = {});

  errors::Result<types::RemoteConfig> GetConfig() override;
  errors::Result<types::Certificates> GetCertificates() override;
  errors::Error SendEvent(const types::Event& event) override;
  errors::Error SendHeartbeat() override;

 private:
  // GETs `path` and decodes the reply into `out`; `phrase` names the call in
  // status errors.
  template <typename Record>
  errors::Result<Record> fetch(const std::string& path, const char* phrase);
  errors::Error post(const std::string& path, const Headers& headers, const std::string& body,
                     const char* phrase);

  std::string baseUrl_;
  HttpClient http_;
};

// "https://" + host + "/api/client" with every trailing "/" removed.
std::string ControllerBaseUrl(const std::string& host);

// The client for the controller host this program was built for.
std::unique_ptr<Client> NewApiClient(const std::string& apiKey);

}  // namespace vantorel::api
