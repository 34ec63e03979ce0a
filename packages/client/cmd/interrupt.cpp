#include <cerrno>

#include "packages/client/cmd/start.hpp"

#ifdef _WIN32
#include <windows.h>

#include <condition_variable>
#include <mutex>
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace vantorel::cmd {

#ifdef _WIN32
namespace {
std::mutex g_mutex;
std::condition_variable g_cv;
bool g_interrupted = false;

BOOL WINAPI OnConsoleControl(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  std::lock_guard lock(g_mutex);
  g_interrupted = true;
  g_cv.notify_all();
  return TRUE;
}
}  // namespace

void WaitForInterrupt() {
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  std::unique_lock lock(g_mutex);
  g_cv.wait(lock, [] { return g_interrupted; });
  g_interrupted = false;
}
#else
namespace {
int g_pipe[2] = {-1, -1};

extern "C" void OnInterrupt(int) {
  int saved = errno;
  char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &byte, 1);
  errno = saved;
}
}  // namespace

void WaitForInterrupt() {
  if (g_pipe[0] < 0 && ::pipe2(g_pipe, O_CLOEXEC) != 0) return;
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  char byte;
  while (::read(g_pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
}
#endif

}  // namespace vantorel::cmd
