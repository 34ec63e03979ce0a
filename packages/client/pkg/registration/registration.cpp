#include "packages/client/pkg/registration/registration.hpp"

#include "packages/client/pkg/api/header_field.hpp"
#include "packages/client/pkg/config/config_service.hpp"
#include "packages/client/pkg/types/json.hpp"

namespace vantorel::registration {

errors::Error RegisterClient(const std::string& registrationUrl, api::HttpOptions options) {
  api::HttpClient client({}, options);
  auto reply = client.Do("POST", registrationUrl);
  if (!reply.ok()) return errors::Error::Wrap("failed to make API request", reply.error());

  // The reply has the same shape as the key file: one "api_key".
  types::LocalConfig response;
  if (api::IsJsonReply(*reply)) {
    if (auto err = types::FromJson(reply->Body, response)) {
      return errors::Error::Wrap("failed to make API request", err);
    }
  }
  if (reply->Status >= 400) return errors::Error("unexpected status code: " + reply->StatusText);

  // A reply that carries no key would otherwise overwrite a working key with
  // an empty one.
  if (response.ApiKey.empty()) {
    return errors::Error("no API key in the reply: " + reply->StatusText);
  }
  // A key that cannot be sent as a header would make every later request
  // fail; it is refused here rather than stored.
  if (!api::ValidHeaderValue(response.ApiKey)) {
    return errors::Error("invalid API key in the reply: invalid header field value");
  }

  config::Service store(nullptr);
  if (auto err = store.WriteLocalConfig(response)) {
    return errors::Error::Wrap("failed to write local config", err);
  }
  return {};
}

}  // namespace vantorel::registration
