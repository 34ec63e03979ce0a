#include "packages/client/coro/spawn.hpp"

#include "packages/client/logging/logging.hpp"

namespace vantorel::coro {

std::string ExceptionText(const std::exception_ptr& exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void LogEscaped(std::string_view what, const std::exception_ptr& exception) noexcept {
  try {
    logging::Print(std::string(what) + ": " + ExceptionText(exception));
  } catch (...) {
    // Out of memory while logging: nothing more can be said.
  }
}

}  // namespace vantorel::coro
