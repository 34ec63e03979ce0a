#include "packages/client/runtime/task.hpp"

#include <utility>

namespace vantorel::runtime {

Task::Task(std::function<void()> body) : thread_(std::move(body)) {}

Task& Task::operator=(Task&& other) noexcept {
  if (this != &other) {
    Join();
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Task::~Task() { Join(); }

void Task::Join() {
  if (!thread_.joinable()) return;
  // A task that drops its own handle cannot join itself; let it finish alone.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void Task::Detach() {
  if (thread_.joinable()) thread_.detach();
}

void Go(std::function<void()> body) { std::thread(std::move(body)).detach(); }

}  // namespace vantorel::runtime
