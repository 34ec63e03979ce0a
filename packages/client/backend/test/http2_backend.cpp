#include "packages/client/backend/test/http2_backend.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <chrono>
#include <set>
#include <stdexcept>

#include "packages/client/platform/files.hpp"
#include "packages/client/server/tls.hpp"

namespace vantorel::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using server::BodyMode;
using State = Http2TestBackend::State;

// Serves one event loop's share of the backend's requests.
class BackendHandler final : public server::Handler {
 public:
  explicit BackendHandler(std::shared_ptr<State> state) : state_(std::move(state)) {}

  asio::awaitable<void> Serve(server::Exchange& exchange) override {
    const auto& request = exchange.Request();
    SeenRequest seen;
    seen.method = request.method_string();
    seen.target = request.target();
    seen.version = request.version();
    seen.remote = exchange.RemoteAddress();
    for (const auto& field : request) seen.headers.emplace_back(field.name_string(), field.value());
    std::array<char, 16384> buffer;
    for (;;) {
      auto [ec, n] = co_await exchange.ReadBody(asio::buffer(buffer));
      if (ec) co_return;
      if (n == 0) break;
      seen.body.append(buffer.data(), n);
    }
    {
      std::lock_guard lock(state_->mutex);
      state_->requests.push_back(seen);
    }

    std::string_view target = seen.target;
    auto& out = exchange.ResponseHeaders();
    out.set("x-protocol", seen.version == 20 ? "2" : "1.1");
    if (target == "/reset") {
      exchange.Abort();
      co_return;
    }
    if (target == "/reset-body") {
      if (co_await exchange.WriteHead(200, BodyMode::kUnknown)) co_return;
      co_await exchange.WriteBody(asio::buffer(std::string_view("partial")));
      exchange.Abort();
      co_return;
    }
    if (target == "/trailers") {
      out.set(http::field::trailer, "x-sum");
      if (co_await exchange.WriteHead(200, BodyMode::kUnknown)) co_return;
      if (co_await exchange.WriteBody(asio::buffer(std::string_view("abc")))) co_return;
      http::fields trailers;
      trailers.set("x-sum", "42");
      co_await exchange.Finish(&trailers);
      co_return;
    }
    if (target == "/endless") {
      if (co_await exchange.WriteHead(200, BodyMode::kUnknown)) co_return;
      std::string piece(16384, 'x');
      while (!co_await exchange.WriteBody(asio::buffer(piece))) {
      }
      ++state_->cancelled;
      co_return;
    }
    if (target.starts_with("/wait/")) {
      int expected = std::stoi(std::string(target.substr(6)));
      ++state_->waiting;
      bool gone = false;
      exchange.WatchClient([&gone] { gone = true; });
      asio::steady_timer timer(exchange.Executor());
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!gone && state_->waiting < expected && std::chrono::steady_clock::now() < deadline) {
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      co_await exchange.StopWatching();
      if (gone) co_return;
    }
    if (target == "/upgrade" && exchange.CanUpgrade()) {
      out.set(http::field::connection, "Upgrade");
      out.set(http::field::upgrade, "echo");
      if (co_await exchange.WriteHead(101, BodyMode::kNone)) co_return;
      server::TunnelStream* tunnel = exchange.Tunnel();
      for (;;) {
        auto [ec, n] = co_await tunnel->ReadSome(asio::buffer(buffer));
        if (ec || n == 0) co_return;
        if (co_await tunnel->Write(asio::buffer(buffer.data(), n))) co_return;
      }
    }
    std::string body = target == "/echo" ? seen.body : "ok";
    if (co_await exchange.WriteHead(200, BodyMode::kLength, body.size())) co_return;
    if (co_await exchange.WriteBody(asio::buffer(body))) co_return;
    co_await exchange.Finish();
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace

std::string SeenRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (boost::beast::iequals(key, name)) return value;
  }
  return {};
}

Http2TestBackend::Http2TestBackend(const TestCa& ca, std::vector<std::string> protocols)
    : protocols_(std::move(protocols)) {
  auto pair = ca.Issue({"localhost", "127.0.0.1"});
  if (platform::ReplaceFile(dir_.Path() + "/cert.crt", pair.CertificatePem, 0600) ||
      platform::ReplaceFile(dir_.Path() + "/private.key", pair.PrivateKeyPem, 0600)) {
    throw std::runtime_error("cannot write the backend's pair");
  }
  listen(0);
}

Http2TestBackend::~Http2TestBackend() { server_->Shutdown(); }

void Http2TestBackend::listen(std::uint16_t port) {
  auto tls =
      server::LoadServerTls(dir_.Path() + "/cert.crt", dir_.Path() + "/private.key", protocols_);
  if (!tls.ok()) throw std::runtime_error("cannot load the backend's pair");
  server_ = std::make_unique<server::HttpsServer>(
      *tls, [state = state_](const boost::asio::any_io_executor&) {
        return std::make_shared<BackendHandler>(state);
      });
  if (server_->Listen(port)) throw std::runtime_error("backend cannot listen");
  port_ = server_->Port();
}

void Http2TestBackend::Restart() {
  server_->Shutdown();
  listen(port_);
}

std::string Http2TestBackend::Url() const { return "https://localhost:" + std::to_string(port_); }

std::vector<SeenRequest> Http2TestBackend::Requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::size_t Http2TestBackend::Connections() const {
  std::set<std::string> remotes;
  for (const SeenRequest& request : Requests()) remotes.insert(request.remote);
  return remotes.size();
}

}  // namespace vantorel::testing
