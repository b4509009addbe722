/*
 * Checks that run_generated_context runs a manifest build on a second thread with a large stack
 * and an alternate signal stack, and that a build which panics or throws yields an empty result
 * while its text reaches the fault hook.
 */
#include "shell/context_thread.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include "base/panic.h"
#include "base/thread_setup.h"

namespace voxhaven {
namespace {

// Records fault payloads for its own lifetime, then puts the previous hook back. The installed
// lambda holds `this`, so the object must not be copied or moved while it is in place. A fault
// without a payload is stored as an empty string.
struct HookCapture {
  HookCapture() : previous(take_fault_hook()) {
    set_fault_hook([this](const FaultInfo& f) { faults.push_back(f.payload.value_or("")); });
  }
  ~HookCapture() { set_fault_hook(previous); }
  FaultHook previous;
  std::vector<std::string> faults;
};

TEST(ContextThread, BuildsOnAThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  bool other_thread = false;
  bool alternate_stack = false;
  const pthread_t caller = pthread_self();
  auto manifest = run_generated_context([&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    other_thread = !pthread_equal(caller, pthread_self());
    alternate_stack = has_alternate_signal_stack();
    return build_manifest({});
  });
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->package.version_text, "0.1.3");
  EXPECT_TRUE(other_thread);
  EXPECT_TRUE(alternate_stack) << "a stack overflow while building is reported";
  EXPECT_GE(stack, kContextStackBytes);
}

TEST(ContextThread, AFaultWhileBuildingIsReportedAndYieldsNothing) {
  struct Case {
    const char* name;
    std::function<Manifest()> build;
    std::string reported;
  };
  const std::vector<Case> cases{
      {"panic", []() -> Manifest { panic("version does not parse"); }, "version does not parse"},
      {"exception", []() -> Manifest { throw std::runtime_error("no memory"); }, "no memory"},
  };
  for (const auto& c : cases) {
    // Built afresh for each case, so the list below must hold exactly one text.
    HookCapture hook;
    EXPECT_FALSE(run_generated_context(c.build).has_value()) << c.name;
    EXPECT_EQ(hook.faults, std::vector{c.reported}) << c.name;
  }
}

}  // namespace
}  // namespace voxhaven
