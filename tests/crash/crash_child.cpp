// A program that faults on a second thread, for the crash hook tests.
// Usage: crash_child MODE [version]
//   panic, exception, signal    a panic, an uncaught exception, raise(SIGSEGV)
//   double-free                 glibc finds a double free of a large block and aborts
//                               while it holds its arena's lock
//   signal-in-malloc            SIGSEGV sent to a thread that is busy in malloc
//   overflow                    a stack overflow on a thread set up by setup_thread
//   fault-in-handler            raise(SIGSEGV), and the signal hook that runs after
//                               the report faults again
//   two-threads                 two threads raise SIGSEGV at the same moment
//   blocked-report              raise(SIGSEGV), and the signal hook that runs after the
//                               report never returns (a report that blocks)
//   two-reports                 a contained panic, then raise(SIGSEGV)
//   after-exit                  raise(SIGSEGV) once main has returned and the loggers
//                               have been destroyed with the other statics
// Every call of the previous fault hook, of the previous signal hook and of the
// previous SIGSEGV handler is appended to the file named by CRASH_MARKER.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/crash_report.h"
#include "base/logging.h"
#include "base/panic.h"
#include "base/thread_setup.h"

namespace {

std::string g_mode;

// Async-signal-safe: called from the signal hooks.
void mark(std::string_view line) noexcept {
  const int fd = ::open(std::getenv("CRASH_MARKER"), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return;
  [[maybe_unused]] const auto written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

void previous_segv_handler(int) {
  mark("previous signal handler\n");
  _exit(3);
}

void previous_signal_hook(const voxhaven::SignalFault& fault) noexcept {
  mark("previous signal hook: ");
  mark(fault.message);
  mark("\n");
  if (g_mode == "fault-in-handler") abort();
  if (g_mode == "blocked-report") {
    for (;;) pause();
  }
}

// Recursion that no optimiser turns into a loop; ends only by overflowing.
volatile bool g_deeper = true;
int recurse(int depth) {
  volatile char frame[512];
  frame[depth % sizeof frame] = static_cast<char>(depth);
  if (!g_deeper) return depth;
  return recurse(depth + 1) + frame[(depth + 1) % sizeof frame];
}

void busy_in_malloc(std::atomic<bool>& started) {
  std::vector<void*> blocks(64, nullptr);
  started = true;
  // Blocks above the per-thread cache and below the mmap threshold: every call
  // takes the arena's lock.
  for (unsigned i = 0;; ++i) {
    void*& slot = blocks[i % blocks.size()];
    std::free(slot);
    slot = std::malloc(4096 + (i * 7919) % 60000);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  g_mode = argv[1];
  // Registered before the loggers exist, so it runs after their destruction.
  if (g_mode == "after-exit") std::atexit([] { raise(SIGSEGV); });
  voxhaven::logging::setup({.colour = false, .filter = voxhaven::logging::Filter::info()});
  if (argc > 2) voxhaven::crash_report::set_app_version(argv[2]);

  voxhaven::set_fault_hook([](const voxhaven::FaultInfo& fault) {
    mark("previous hook: " + fault.payload.value_or("(none)") + "\n");
  });
  voxhaven::set_signal_fault_hook(previous_signal_hook);
  struct sigaction previous {};
  previous.sa_handler = previous_segv_handler;
  sigaction(SIGSEGV, &previous, nullptr);

  voxhaven::crash_report::install_crash_hook();

  if (g_mode == "signal-in-malloc") {
    std::atomic<bool> started{false};
    if (g_mode == "after-exit") return 0;

    std::thread worker([&] { busy_in_malloc(started); });
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pthread_kill(worker.native_handle(), SIGSEGV);
    worker.join();
    return 0;
  }

  if (g_mode == "two-threads") {
    std::atomic<int> ready{0};
    const auto fault = [&] {
      ++ready;
      while (ready < 2) {
      }
      raise(SIGSEGV);
    };
    std::thread first(fault), second(fault);
    first.join();
    second.join();
    return 0;
  }

  if (g_mode == "after-exit") return 0;

  std::thread worker([&] {
    if (g_mode == "panic") voxhaven::panic("device gone, Bearer abc123");
    if (g_mode == "exception") throw std::runtime_error("disk on fire");
    if (g_mode == "signal" || g_mode == "fault-in-handler" || g_mode == "blocked-report")
      raise(SIGSEGV);
    if (g_mode == "two-reports") {
      voxhaven::catch_fault([] { voxhaven::panic("first"); });
      raise(SIGSEGV);
    }
    if (g_mode == "double-free") {
      // volatile: the pair must not be optimised away.
      void* volatile block = std::malloc(50000);
      std::free(block);
      std::free(block);
    }
    if (g_mode == "overflow") {
      voxhaven::setup_thread("overflowing");
      recurse(0);
    }
  });
  worker.join();
  return 0;
}
