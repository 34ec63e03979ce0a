#include "packages/client/server/event_loops.hpp"

#include <openssl/crypto.h>

#include <boost/asio/executor_work_guard.hpp>
#ifdef _WIN32
#include <windows.h>

#include <bit>
#include <cstdint>
#else
#include <sched.h>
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
    loop->thread = std::thread([&context] {
      auto guard = boost::asio::make_work_guard(context);
      context.run();
    });
    loops_.push_back(std::move(loop));
  }
}

EventLoops::~EventLoops() {
  for (auto& loop : loops_) loop->context.stop();
  for (auto& loop : loops_) loop->thread.join();
}

boost::asio::io_context& EventLoops::Next() {
  return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->context;
}

}  // namespace vantorel::server
