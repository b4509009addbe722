#include "platform/pulse/pid_cache.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace {

std::atomic<pid_t> g_pid{0};  // 0: not cached

pid_t system_pid() { return static_cast<pid_t>(::syscall(SYS_getpid)); }

}  // namespace

// Takes the place of the C library's getpid() in this process (libpulse's calls bind to
// it). A child made by vfork() or posix_spawn() shares or copies the cache until it
// runs its program: it never stores into it.
extern "C" pid_t getpid() noexcept {
  if (const pid_t pid = g_pid.load(std::memory_order_relaxed)) return pid;
  return system_pid();
}

namespace voxhaven::audio::pulse {

void cache_pid() {
  static std::once_flag registered;
  std::call_once(registered, [] {
    pthread_atfork(nullptr, nullptr, [] { g_pid.store(0, std::memory_order_relaxed); });
  });
  g_pid.store(system_pid(), std::memory_order_relaxed);
}

}  // namespace voxhaven::audio::pulse
