#include "packages/client/server/event_loops.hpp"

#include <openssl/crypto.h>

#include <boost/asio/executor_work_guard.hpp>
#include <chrono>
#include <exception>
#include <string>

#include "packages/client/logging/logging.hpp"
#ifdef _WIN32
#include <windows.h>

#include <bit>
#include <cstdint>
#else
#include <sched.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vantorel::server {
namespace {

// The event loops live until the process ends, so a connection may still be
// closing (and freeing its TLS state) while the process exits. OpenSSL must
// therefore not tear down its global state in an exit handler; this has to
// be its first initialisation, hence a static object.
const bool kOpenSslWithoutExitCleanup = [] {
  return OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}();

// Runs the loop until it is stopped. An exception that a handler lets out
// of run() is a fault in the code serving one connection (or one timer):
// Asio has already dropped the operation that raised it, and with it the
// coroutine waiting on that operation, which ends that connection. The loop
// logs it and carries on with everything else; run() may be called again
// after an exception without a restart().
void runLoop(boost::asio::io_context& context) {
  auto guard = boost::asio::make_work_guard(context);
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      logging::Print(std::string("http: panic in event loop: ") + e.what());
    } catch (...) {
      logging::Print("http: panic in event loop: unknown exception");
    }
  }
}

}  // namespace

std::size_t UsableCpuCount() {
#ifdef _WIN32
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 1;
  int count = std::popcount(static_cast<std::uint64_t>(process));
#else
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  int count = CPU_COUNT(&set);
#endif
  return count > 0 ? static_cast<std::size_t>(count) : 1;
}

EventLoops& EventLoops::Instance() {
  // Never destroyed: connections may still run when static destructors do.
  static EventLoops* const instance = new EventLoops(UsableCpuCount());
  return *instance;
}

EventLoops::EventLoops(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    auto loop = std::make_unique<LoopThread>();
    boost::asio::io_context& context = loop->context;
    // A loop makes its I/O machinery (descriptors of its own, on Linux) with
    // its first timer or socket. Made now, it cannot fail later with the
    // loop's first connection, when the process may have no descriptor left.
    boost::asio::steady_timer(context).cancel();
    loop->thread = std::thread([&context] { runLoop(context); });
    loops_.push_back(std::move(loop));
  }
#if defined(__GLIBC__)
  // Left to itself the allocator gives memory back on every free that leaves enough at the top of
  // a heap: under load that is a system call every few requests, each undone by the next burst.
  // The periodic return below does it instead.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
  memoryReturn_ = std::make_unique<boost::asio::steady_timer>(loops_.front()->context);
  scheduleMemoryReturn();
}

// A burst of traffic (hundreds of streams with their buffers) leaves the allocator holding memory
// the process no longer uses; every few seconds, when much of it is free, the free pages go back
// to the system, so the agent's resident size follows what it serves now rather than its busiest
// moment.
void EventLoops::scheduleMemoryReturn() {
#if defined(__GLIBC__)
  memoryReturn_->expires_after(std::chrono::seconds(2));
  memoryReturn_->async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    // Only a lot of free memory is worth the system calls (one per free run of pages).
    if (mallinfo2().fordblks > (8u << 20)) malloc_trim(0);
    scheduleMemoryReturn();
  });
#endif
}

EventLoops::~EventLoops() {
  for (auto& loop : loops_) loop->context.stop();
  for (auto& loop : loops_) loop->thread.join();
}

boost::asio::io_context& EventLoops::Next() {
  return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->context;
}

}  // namespace vantorel::server
