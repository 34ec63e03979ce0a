#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace vantorel::server {

// The process's event loops: one io_context with one thread per CPU the
// process may run on. Created on first use and kept for the life of the
// process, so connections of a run that was shut down can finish on them
// while the next run already serves. Safe to use from any task.
class EventLoops {
 public:
  static EventLoops& Instance();

  explicit EventLoops(std::size_t count);
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;
  ~EventLoops();

  std::size_t Size() const { return loops_.size(); }
  boost::asio::io_context& Loop(std::size_t index) { return loops_[index]->context; }
  // The next loop in round-robin order.
  boost::asio::io_context& Next();

 private:
  struct LoopThread {
    boost::asio::io_context context{1};
    std::thread thread;
  };
  void scheduleMemoryReturn();

  std::vector<std::unique_ptr<LoopThread>> loops_;
  std::atomic<std::size_t> next_{0};
  // Runs on the first loop; declared after loops_ so that it goes first.
  std::unique_ptr<boost::asio::steady_timer> memoryReturn_;
};

// How many CPUs the process may run on (its affinity mask), at least 1.
std::size_t UsableCpuCount();

}  // namespace vantorel::server
