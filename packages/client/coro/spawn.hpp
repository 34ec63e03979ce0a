#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace vantorel::coro {

// The text of an exception: what() of a std::exception, else "unknown exception".
std::string ExceptionText(const std::exception_ptr& exception);

// Logs "<what>: <text of the exception>". Throws nothing.
void LogEscaped(std::string_view what, const std::exception_ptr& exception) noexcept;

// Starts `task` on `where` (an executor or an execution context) with no one awaiting it. `ended`
// runs once when the task is over, on its executor, with the text of the exception that escaped the
// task, or nullptr when it returned. What `ended` throws is logged: nothing escapes into the event
// loop.
template <typename Where, typename Ended>
void Spawn(Where&& where, boost::asio::awaitable<void> task, Ended ended) {
  boost::asio::co_spawn(where, std::move(task),
                        [ended = std::move(ended)](std::exception_ptr escaped) mutable {
                          try {
                            if (!escaped) return ended(nullptr);
                            std::string text = ExceptionText(escaped);
                            ended(text.c_str());
                          } catch (...) {
                            LogEscaped("coroutine clean-up failed", std::current_exception());
                          }
                        });
}

// Starts `task` as Spawn does; an exception that escapes it is logged once as
// "<what>: <text of the exception>". `what` is a literal (it is kept, not copied).
template <typename Where>
void SpawnLogged(Where&& where, boost::asio::awaitable<void> task, const char* what) {
  boost::asio::co_spawn(where, std::move(task), [what](std::exception_ptr escaped) {
    if (escaped) LogEscaped(what, escaped);
  });
}

}  // namespace vantorel::coro
