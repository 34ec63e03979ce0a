#pragma once

#include <functional>
#include <thread>

namespace vantorel::runtime {

// A task: a function running in a thread of its own. The handle joins the
// task when it is destroyed; Detach lets it run on unowned.
class Task {
 public:
  Task() = default;
  explicit Task(std::function<void()> body);
  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept;
  ~Task();

  void Join();
  void Detach();
  bool Joinable() const { return thread_.joinable(); }

 private:
  std::thread thread_;
};

// Starts `body` as a task of its own that nobody waits for.
void Go(std::function<void()> body);

}  // namespace vantorel::runtime
