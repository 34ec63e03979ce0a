#include "packages/client/coro/spawn.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "packages/client/testing/log_capture.hpp"

namespace vantorel::coro {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> Returns() { co_return; }
asio::awaitable<void> Throws(std::string what) {
  throw std::runtime_error(what);
  co_return;
}
asio::awaitable<void> ThrowsSomethingElse() {
  throw 7;
  co_return;
}

TEST(Spawn, EndedHearsOfTheEndOnceWithWhatEscaped) {
  testing::LogCapture logs;
  asio::io_context io;
  std::vector<std::optional<std::string>> ends;
  auto record = [&](const char* fault) {
    ends.push_back(fault ? std::optional<std::string>(fault) : std::nullopt);
  };
  Spawn(io, Returns(), record);
  Spawn(io, Throws("boom"), record);
  Spawn(io, ThrowsSomethingElse(), record);
  // A clean-up that throws is logged; the loop goes on.
  Spawn(io, Returns(), [](const char*) { throw std::logic_error("clean-up broke"); });
  EXPECT_NO_THROW(io.run());
  EXPECT_THAT(ends, ::testing::ElementsAre(std::nullopt, std::optional<std::string>("boom"),
                                           std::optional<std::string>("unknown exception")));
  EXPECT_THAT(logs.Messages(), ::testing::ElementsAre("coroutine clean-up failed: clean-up broke"));
}

TEST(SpawnLogged, LogsAnEscapedExceptionOnceAndNothingElse) {
  testing::LogCapture logs;
  asio::io_context io;
  SpawnLogged(io, Returns(), "http: panic serving connection");
  SpawnLogged(io, Throws("bad state"), "http: panic serving connection");
  EXPECT_NO_THROW(io.run());
  EXPECT_THAT(logs.Messages(), ::testing::ElementsAre("http: panic serving connection: bad state"));
}

}  // namespace
}  // namespace vantorel::coro
