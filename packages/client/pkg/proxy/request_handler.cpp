#include <boost/asio/buffer.hpp>
#include <string_view>

#include "packages/client/errors/url_mask.hpp"
#include "packages/client/logging/logging.hpp"
#include "packages/client/pkg/proxy/header_rules.hpp"
#include "packages/client/pkg/proxy/reverse_proxy.hpp"

namespace vantorel::proxy {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// Answers with a short plain-text body written by the proxy itself.
asio::awaitable<void> answerText(server::Exchange& exchange, unsigned status, std::string body) {
  auto& fields = exchange.ResponseHeaders();
  fields.set(http::field::content_type, "text/plain; charset=utf-8");
  fields.set("X-Content-Type-Options", "nosniff");
  if (co_await exchange.WriteHead(status, server::BodyMode::kLength, body.size())) co_return;
  if (co_await exchange.WriteBody(asio::buffer(body))) co_return;
  co_await exchange.Finish();
}

// The handler of one event loop: the run's server name and forwarding, and
// the loop's own backend transport.
class RequestHandler final : public server::Handler {
 public:
  RequestHandler(std::string serverName, std::shared_ptr<const ReverseProxy> proxy,
                 const asio::any_io_executor& executor)
      : serverName_(std::move(serverName)), proxy_(std::move(proxy)), transport_(executor) {}

  asio::awaitable<void> Serve(server::Exchange& exchange) override {
    const auto& request = exchange.Request();
    logging::Info("Handling request",
                  {{"method", std::string(request.method_string())},
                   // A URL in the target keeps its password out of the log.
                   {"url", errors::MaskUrlPasswords(std::string_view(request.target().data(),
                                                                     request.target().size()))}});
    auto target = ParseRequestTarget(request.method(), request.target());
    if (!target) {
      co_await AnswerBadRequest(exchange, "invalid request target");
      co_return;
    }
    // A target with an authority names the request's host; the Host header
    // only stands in for one without.
    std::string_view host = request[http::field::host];
    if (target->form == TargetForm::kAbsolute || target->form == TargetForm::kAuthority) {
      host = target->authority;
    }
    if (!EqualFold(host.substr(0, host.find(':')), serverName_)) {
      logging::Warn("Invalid host", {{"host", std::string(host)}});
      co_await answerText(exchange, 403, "Invalid host\n");
      co_return;
    }
    exchange.ResponseHeaders().set("X-Forwarded-Host", host);
    co_await proxy_->Forward(exchange, *target, transport_);
  }

 private:
  const std::string serverName_;
  const std::shared_ptr<const ReverseProxy> proxy_;
  backend::Transport transport_;
};

}  // namespace

asio::awaitable<void> AnswerBadRequest(server::Exchange& exchange, std::string detail) {
  co_await answerText(exchange, 400, "400 Bad Request: " + detail);
}

server::HandlerFactory requestHandler(std::string serverName,
                                      std::shared_ptr<const ReverseProxy> proxy) {
  return [serverName = std::move(serverName),
          proxy = std::move(proxy)](const asio::any_io_executor& executor) {
    return std::make_shared<RequestHandler>(serverName, proxy, executor);
  };
}

}  // namespace vantorel::proxy
