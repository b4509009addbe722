/*
 * Checks that SharedStatus::snapshot gathers the separately written fields into one EngineStatus,
 * with the running flag taken from its argument.
 */
#include <gtest/gtest.h>

#include "engine/shared_status.h"

namespace voxhaven::audio {
namespace {

TEST(SharedStatus, SnapshotBeforeAnyStartIsTheStoppedPicture) {
  SharedStatus status;
  // Equality with a default EngineStatus ties the defaults of the two types together.
  EXPECT_EQ(status.snapshot(false), EngineStatus{});
}

TEST(SharedStatus, SampleRateZeroIsAbsentAndOtherRatesShow) {
  SharedStatus status;
  status.sample_rate = 44100;
  EXPECT_EQ(status.snapshot(true).sample_rate, 44100u);
  // Zero stands for no rate, so going from 44100 back to 0 must empty the optional, not show 0.
  status.sample_rate = 0;
  EXPECT_FALSE(status.snapshot(true).sample_rate.has_value());
}

// The levels all differ, so swapped fields would show. The error and secondary_connected stay
// unset to prove they are not filled from their neighbours.
TEST(SharedStatus, SnapshotCopiesEveryField) {
  SharedStatus status;
  status.set_active_source(ActiveSource::Priority);
  status.set_warning("w");
  status.priority_level = 0.25f;
  status.secondary_level = 0.5f;
  status.output_level = 0.75f;
  status.frames_processed = 1234;
  status.sample_rate = 48000;
  status.priority_gate = true;
  status.priority_connected = true;
  status.output_connected = true;
  const EngineStatus s = status.snapshot(true);
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.active_source, ActiveSource::Priority);
  EXPECT_EQ(s.warning, "w");
  EXPECT_FALSE(s.error.has_value());
  EXPECT_EQ(s.priority_level, 0.25f);
  EXPECT_EQ(s.secondary_level, 0.5f);
  EXPECT_EQ(s.output_level, 0.75f);
  EXPECT_EQ(s.frames_processed, 1234u);
  EXPECT_EQ(s.sample_rate, 48000u);
  EXPECT_TRUE(s.priority_gate);
  EXPECT_TRUE(s.priority_connected);
  EXPECT_FALSE(s.secondary_connected);
  EXPECT_TRUE(s.output_connected);
}

}  // namespace
}  // namespace voxhaven::audio
