#include "base/thread_setup.h"

#include <pthread.h>

#include <fstream>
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

std::size_t mapping_count() {
  std::ifstream maps("/proc/self/maps");
  std::size_t lines = 0;
  for (std::string line; std::getline(maps, line);) ++lines;
  return lines;
}

TEST(ThreadSetup, GivesTheThreadAnAlternateStackAndItsName) {
  bool has_stack = false;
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

TEST(ThreadSetup, TheStackGoesWithTheThread) {
  std::thread([] { setup_thread(); }).join();  // first-use costs out of the way
  const std::size_t before = mapping_count();
  for (int i = 0; i < 200; ++i) std::thread([] { setup_thread("short-lived"); }).join();
  // Kept stacks would add two mappings per thread (stack and guard page); the
  // allocator may add a few of its own.
  EXPECT_LT(mapping_count(), before + 50);
}

// The engine's own thread is set up: a host call made on it finds the stack.
class ProbingHost : public testing::ScriptedHost {
 public:
  explicit ProbingHost(std::thread::id caller) : caller_(caller) {}
  audio::Result<std::vector<audio::DevicePtr>> input_devices() override {
    if (std::this_thread::get_id() != caller_) engine_thread_stack = has_alternate_signal_stack() ? 1 : 0;
    return ScriptedHost::input_devices();
  }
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
  for (int i = 0; i < 500 && host->engine_thread_stack < 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard lock(engine.control_lock());
    engine.stop();
  }
  ASSERT_GE(host->engine_thread_stack, 0) << "the engine thread listed no devices";
  EXPECT_EQ(host->engine_thread_stack, 1);
}

}  // namespace
}  // namespace voxhaven
