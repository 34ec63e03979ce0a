#include "packages/client/pkg/proxy/tunnel.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <string>

#include "packages/client/coro/nothrow.hpp"
#include "packages/client/coro/spawn.hpp"
#include "packages/client/logging/logging.hpp"
#include "packages/client/pkg/proxy/forwarding.hpp"

namespace vantorel::proxy::forwarding {
namespace {

namespace asio = boost::asio;

using coro::kNothrow;

// Copies bytes both ways between the client and the backend until either
// side ends.
asio::awaitable<void> copyToBackend(server::TunnelStream* from, backend::Connection* to) {
  auto buffer = std::make_unique_for_overwrite<std::array<char, kPiece>>();
  for (;;) {
    auto [ec, n] = co_await from->ReadSome(asio::buffer(*buffer));
    if (ec || n == 0) co_return;
    auto [wec, written] =
        co_await asio::async_write(to->GetStream(), asio::buffer(buffer->data(), n), kNothrow);
    if (wec) co_return;
  }
}

asio::awaitable<void> copyToClient(backend::Connection* from, server::TunnelStream* to) {
  auto& early = from->ReadAhead();
  if (early.size() > 0) {
    if (co_await to->Write(early.data())) co_return;
    early.consume(early.size());
  }
  auto buffer = std::make_unique_for_overwrite<std::array<char, kPiece>>();
  for (;;) {
    auto [ec, n] = co_await from->GetStream().async_read_some(asio::buffer(*buffer), kNothrow);
    if (ec || n == 0) co_return;
    if (co_await to->Write(asio::buffer(buffer->data(), n))) co_return;
  }
}

}  // namespace

asio::awaitable<void> Tunnel(server::TunnelStream& client, backend::Connection& backend) {
  auto closeBoth = [&] {
    client.Close();
    backend.GetStream().Close();
  };
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer spawnedDone(executor, asio::steady_timer::time_point::max());
  bool spawnedFinished = false;
  coro::Spawn(executor, copyToClient(&backend, &client), [&](const char* fault) {
    if (fault != nullptr) logging::Print(std::string("http: panic in tunnel: ") + fault);
    spawnedFinished = true;
    closeBoth();
    spawnedDone.cancel();
  });
  co_await copyToBackend(&client, &backend);
  closeBoth();
  if (!spawnedFinished) co_await spawnedDone.async_wait(kNothrow);
}

}  // namespace vantorel::proxy::forwarding
