#include "packages/client/pkg/api/curl_client.hpp"

#include "packages/client/pkg/types/json.hpp"

#ifndef VANTOREL_CONTROLLER_HOST
#define VANTOREL_CONTROLLER_HOST "localhost:9443"
#endif

namespace vantorel::api {

CurlClient::CurlClient(std::string baseUrl, std::string apiKey, HttpOptions options)
    : baseUrl_(std::move(baseUrl)), http_(Headers{{"X-Api-Key", std::move(apiKey)}}, options) {}

template <typename Record>
errors::Result<Record> CurlClient::fetch(const std::string& path, const char* phrase) {
  errors::Result<Reply> reply = http_.Do("GET", baseUrl_ + path);
  if (!reply.ok()) return reply.error();
  Record record;
  bool decoded = IsJsonReply(*reply);
  if (decoded) {
    if (errors::Error error = types::FromJson(reply->Body, record)) return error;
  }
  if (reply->Status >= 400) return errors::Error(std::string(phrase) + ": " + reply->StatusText);
  if (!decoded) {
    // Anything else (an HTML page, 204, a final 3xx) holds no record; taking
    // it for an empty one would overwrite good settings with blanks.
    std::string type = reply->Header("Content-Type").value_or("");
    return errors::Error(std::string(phrase) + ": unexpected reply " + reply->StatusText +
                         (type.empty() ? " without Content-Type" : " of type \"" + type + "\""));
  }
  return record;
}

errors::Error CurlClient::post(const std::string& path, const Headers& headers,
                               const std::string& body, const char* phrase) {
  errors::Result<Reply> reply = http_.Do("POST", baseUrl_ + path, headers, body);
  if (!reply.ok()) return reply.error();
  if (reply->Status >= 400) return errors::Error(std::string(phrase) + ": " + reply->StatusText);
  return {};
}

errors::Result<types::RemoteConfig> CurlClient::GetConfig() {
  return fetch<types::RemoteConfig>("/configuration", "failed to get config");
}

errors::Result<types::Certificates> CurlClient::GetCertificates() {
  return fetch<types::Certificates>("/certificates", "failed to get certificates");
}

errors::Error CurlClient::SendEvent(const types::Event& event) {
  return post("/event", {{"Content-Type", "application/json"}}, types::ToJson(event),
              "failed to send event");
}

errors::Error CurlClient::SendHeartbeat() {
  return post("/heartbeat", {}, "", "failed to send heartbeat");
}

std::string ControllerBaseUrl(const std::string& host) {
  std::string url = "https://" + host + "/api/client";
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::unique_ptr<Client> NewApiClient(const std::string& apiKey) {
  return std::make_unique<CurlClient>(ControllerBaseUrl(VANTOREL_CONTROLLER_HOST), apiKey);
}

}  // namespace vantorel::api
