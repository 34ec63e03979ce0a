/*
 * Posts throwing handlers to an event loop and checks that each leaves one log line and that the
 * loop still runs later work.
 */
#include "packages/client/server/event_loops.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <stdexcept>

#include "packages/client/testing/log_capture.hpp"

namespace vantorel::server {
namespace {

TEST(EventLoopsTest, AThrowingHandlerIsLoggedOnceAndTheLoopRunsOn) {
  vantorel::testing::LogCapture logs;
  EventLoops loops(1);
  boost::asio::post(loops.Loop(0), [] { throw std::length_error("field value too large"); });
  // An int carries no what() text, so its line ends in "unknown exception".
  boost::asio::post(loops.Loop(0), [] { throw 42; });
  std::promise<void> ran;
  // Queued behind both throwing handlers, so the promise is set only if the loop outlived them.
  boost::asio::post(loops.Loop(0), [&ran] { ran.set_value(); });
  ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_THAT(logs.Messages(),
              ::testing::ElementsAre("http: panic in event loop: field value too large",
                                     "http: panic in event loop: unknown exception"));
}

}  // namespace
}  // namespace vantorel::server
