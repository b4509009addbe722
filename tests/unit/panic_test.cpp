/*
 * Checks that a panic or a caught exception reaches the installed fault hook on the thread that
 * raised it, and that the default hook writes to stderr once a custom one is taken out. The
 * fixture swaps in a hook that records each fault with its thread. The hook slot is shared between
 * threads, so a hook set by the test thread also sees a worker's panic.
 */
#include "base/panic.h"

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace voxhaven {
namespace {

// Records what the installed hook sees; puts the previous hook back afterwards.
class RecordingHook : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = take_fault_hook();
    set_fault_hook([this](const FaultInfo& fault) {
      seen_.push_back(fault);
      thread_ids_.push_back(std::this_thread::get_id());
    });
  }
  void TearDown() override { set_fault_hook(previous_); }

  FaultHook previous_;
  std::vector<FaultInfo> seen_;
  std::vector<std::thread::id> thread_ids_;
};

TEST_F(RecordingHook, PanicRunsTheHookOnItsThreadWithItsPosition) {
  std::thread::id worker_id;
  bool contained = false;
  // The panic call stands three lines below this one, so a line added or removed in between makes
  // the location check fail.
  const auto line = __LINE__ + 3;
  std::thread worker([&] {
    worker_id = std::this_thread::get_id();
    contained = !catch_fault([] { panic("engine lost"); });
  });
  // The hook fills the vectors from the worker without a lock, so the join has to come before they
  // are read.
  worker.join();
  EXPECT_TRUE(contained);
  ASSERT_EQ(seen_.size(), 1U);
  EXPECT_EQ(thread_ids_.front(), worker_id);
  EXPECT_EQ(seen_.front().payload, "engine lost");
  ASSERT_TRUE(seen_.front().location.has_value());
  EXPECT_TRUE(seen_.front().location->file.ends_with("panic_test.cpp"));
  EXPECT_EQ(seen_.front().location->line, line);
}

TEST_F(RecordingHook, OtherExceptionsAreReportedOnceWithTheirText) {
  EXPECT_FALSE(catch_fault([] { throw std::runtime_error("disk on fire"); }));
  // An int carries no text, so its fault arrives with an empty payload.
  EXPECT_FALSE(catch_fault([] { throw 42; }));
  EXPECT_TRUE(catch_fault([] {}));
  ASSERT_EQ(seen_.size(), 2U);
  EXPECT_EQ(seen_[0].payload, "disk on fire");
  EXPECT_FALSE(seen_[0].location.has_value());
  EXPECT_FALSE(seen_[1].payload.has_value());
}

TEST_F(RecordingHook, PanicThrowsAfterTheHook) {
  EXPECT_THROW(panic("boom"), Panic);
  EXPECT_EQ(seen_.size(), 1U);
  // The thread goes on after a contained panic, so a later panic is reported too.
  EXPECT_THROW(panic("again"), Panic);
  EXPECT_EQ(seen_.size(), 2U);
}

TEST(FaultHookSlot, TakeLeavesTheDefaultInPlace) {
  int calls = 0;
  set_fault_hook([&](const FaultInfo&) { ++calls; });
  const FaultHook taken = take_fault_hook();
  // Calling the taken hook by hand raises the count to 1; the later panic must leave it there, as
  // the slot no longer holds this hook.
  taken(FaultInfo{});
  EXPECT_EQ(calls, 1);
  testing::internal::CaptureStderr();
  EXPECT_THROW(panic("to stderr"), Panic);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(calls, 1);
  EXPECT_NE(err.find("panicked at "), std::string::npos) << err;
  EXPECT_NE(err.find("panic_test.cpp:"), std::string::npos) << err;
  EXPECT_NE(err.find("to stderr"), std::string::npos) << err;
}

}  // namespace
}  // namespace voxhaven
