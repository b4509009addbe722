#include "base/thread_setup.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace voxhaven {

namespace {

// Room for the crash handler (its buffers are static, so it needs little) and for
// the handler it chains to.
std::size_t alternate_stack_bytes() {
  const long page = sysconf(_SC_PAGESIZE);
  const long wanted = std::max<long>(64 * 1024, 4 * sysconf(_SC_SIGSTKSZ));
  return static_cast<std::size_t>((wanted + page - 1) / page * page);
}

// The calling thread's alternate stack, mapped with a guard page below it so that
// an overflow inside a handler faults instead of running into other memory.
class AlternateStack {
 public:
  AlternateStack() {
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE))
      return;  // not ours to replace
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t size = alternate_stack_bytes();
    void* mapped = mmap(nullptr, size + page, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapped == MAP_FAILED) return;
    mprotect(mapped, page, PROT_NONE);
    stack_t alt{};
    alt.ss_sp = static_cast<char*>(mapped) + page;
    alt.ss_size = size;
    if (sigaltstack(&alt, nullptr) != 0) {
      munmap(mapped, size + page);
      return;
    }
    mapping_ = mapped;
    mapping_bytes_ = size + page;
    stack_ = alt.ss_sp;
  }

  ~AlternateStack() {
    if (mapping_ == nullptr) return;
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == stack_ &&
        !(current.ss_flags & SS_DISABLE)) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      if (sigaltstack(&off, nullptr) != 0) return;  // still in use: leave it mapped
    }
    munmap(mapping_, mapping_bytes_);
  }

  AlternateStack(const AlternateStack&) = delete;
  AlternateStack& operator=(const AlternateStack&) = delete;

 private:
  void* mapping_ = nullptr;
  std::size_t mapping_bytes_ = 0;
  void* stack_ = nullptr;
};

// What a thread gets once: its alternate stack, and the fatal signals unblocked so that
// a fault on it reaches the crash handler (a sound server's threads start with every
// signal blocked, and a blocked hardware fault kills the process without a report).
struct ThreadSetup {
  ThreadSetup() {
    sigset_t fatal{};
    sigemptyset(&fatal);
    for (const int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaddset(&fatal, sig);
    pthread_sigmask(SIG_UNBLOCK, &fatal, nullptr);
  }
  AlternateStack stack;
};

}  // namespace

void setup_thread(const char* name) noexcept {
  // Built on first use per thread, destroyed when the thread ends.
  thread_local ThreadSetup setup;
  (void)setup;
  if (name != nullptr && *name != '\0') {
    char cut[16] = {};
    std::strncpy(cut, name, sizeof cut - 1);
    pthread_setname_np(pthread_self(), cut);
  }
}

bool has_alternate_signal_stack() noexcept {
  stack_t current{};
  return sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE);
}

}  // namespace voxhaven
