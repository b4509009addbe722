/*
 * Checks that setup_thread gives a thread a name and an alternate signal stack, that the stack
 * goes away with the thread, and that the engine applies this to its own thread. The short-lived
 * threads write their findings into captured locals, which are read after the join. The last test
 * runs a real engine whose host looks for the stack from inside a device listing.
 */
#include "base/thread_setup.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "support/scripted_host.h"

namespace voxhaven {
namespace {

// Whether the page holding `address` is mapped.
bool mapped(const void* address) {
  // mincore wants a page-aligned start, so the address is rounded down: with 4096-byte pages
  // 0x12345 becomes 0x12000.
  const long page = sysconf(_SC_PAGESIZE);
  unsigned char resident = 0;
  void* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(address) &
                                        ~static_cast<std::uintptr_t>(page - 1));
  // The return code is the answer, as mincore fails for unmapped memory. The residency byte is
  // ignored, because a swapped-out page is still mapped.
  return mincore(start, static_cast<std::size_t>(page), &resident) == 0;
}

TEST(ThreadSetup, GivesTheThreadAnAlternateStackAndItsName) {
  bool has_stack = false;
  // Linux thread names hold 15 characters and a terminator. A longer name is refused by the
  // system, not shortened, so setup_thread has to cut it first.
  char name[16] = {};
  std::thread([&] {
    setup_thread("a-long-thread-name-cut");
    setup_thread();  // again: changes nothing
    has_stack = has_alternate_signal_stack();
    pthread_getname_np(pthread_self(), name, sizeof name);
  }).join();
  EXPECT_TRUE(has_stack);
  EXPECT_STREQ(name, "a-long-thread-n");
}

// ThreadSanitizer maps memory of its own as threads come and go, so a freed stack's
// address may be mapped again by the time it is looked at.
#if defined(__SANITIZE_THREAD__)
#define THREAD_SANITIZER 1
#elif defined(__has_feature)
// Expanded as a constant inside a plain if, so the test body is compiled in every build.
#define THREAD_SANITIZER __has_feature(thread_sanitizer)
#else
#define THREAD_SANITIZER 0
#endif

TEST(ThreadSetup, TheStackGoesWithTheThread) {
  if (THREAD_SANITIZER) GTEST_SKIP() << "the sanitizer may map the freed address again";
  bool had_one = false;
  void* stack = nullptr;
  std::thread([&] {
    // Has to be asked before setup_thread; afterwards an existing stack and a new one look alike.
    had_one = has_alternate_signal_stack();
    setup_thread();
    stack_t current{};
    // A null first argument only reads the current stack and installs nothing.
    sigaltstack(nullptr, &current);
    stack = current.ss_sp;
  }).join();
  if (had_one) GTEST_SKIP() << "threads come with a sanitizer's own stack, which is kept";
  // Without a recorded address the next check would pass without having looked at any stack.
  ASSERT_NE(stack, nullptr);
  EXPECT_FALSE(mapped(stack)) << "the ended thread's stack is still mapped";
}

// The engine's own thread is set up: a host call made on it finds the stack.
class ProbingHost : public testing::ScriptedHost {
 public:
  explicit ProbingHost(std::thread::id caller) : caller_(caller) {}
  // Calls made on the constructing thread are left out, since they say nothing about the engine's
  // thread. The listing itself is passed on unchanged, so the engine runs as usual.
  audio::Result<std::vector<audio::DevicePtr>> input_devices() override {
    if (std::this_thread::get_id() != caller_)
      engine_thread_stack = has_alternate_signal_stack() ? 1 : 0;
    return ScriptedHost::input_devices();
  }
  // Atomic because the engine's thread writes it while the test polls it.
  std::atomic<int> engine_thread_stack{-1};  // -1: no call from another thread yet

 private:
  std::thread::id caller_;
};

TEST(ThreadSetup, TheEngineThreadHasItsStack) {
  auto host = std::make_shared<ProbingHost>(std::this_thread::get_id());
  host->add(testing::speaker("CABLE Input"));
  host->add(testing::microphone("Headset Microphone"));
  host->add(testing::microphone("Desk Microphone"));
  audio::Engine engine(host, std::chrono::milliseconds(5));
  audio::EngineConfig config;
  config.priority_input_id = "Headset Microphone";
  config.secondary_input_id = "Desk Microphone";
  config.output_id = "CABLE Input";
  engine.config()->replace(config);
  ASSERT_TRUE(engine.start());
  // Waits at most 500 times 10 ms, about five seconds, and ends as soon as the probe has an
  // answer.
  for (int i = 0; i < 500 && host->engine_thread_stack < 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    // Stops the engine before the assertions, so a failed one does not return with the engine
    // still running.
    std::lock_guard lock(engine.control_lock());
    engine.stop();
  }
  // Tells "never asked" (-1) apart from "asked and found no stack" (0).
  ASSERT_GE(host->engine_thread_stack, 0) << "the engine thread listed no devices";
  EXPECT_EQ(host->engine_thread_stack, 1);
}

}  // namespace
}  // namespace voxhaven
