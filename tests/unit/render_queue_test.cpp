// The render queue's target on a stepped clock: up one block per underrun, down one
// block per clean stretch, within the floor and the ceiling; nothing in the start's grace.
#include "platform/pulse/render_queue.h"

#include <gtest/gtest.h>

#include <vector>

namespace voxhaven::audio::pulse {
namespace {

using namespace std::chrono_literals;
using Clock = RenderQueueTarget::Clock;

struct Step {
  Clock::duration at;  // since the start
  bool underrun;       // an underrun at `at`, else a render request
  std::uint32_t blocks;
  bool changed;
};

struct Case {
  const char* name;
  std::uint32_t floor, ceiling;
  std::vector<Step> steps;
};

class RenderQueueTargetTest : public ::testing::TestWithParam<Case> {};

TEST_P(RenderQueueTargetTest, FollowsUnderrunsAndCleanStretches) {
  const Case& c = GetParam();
  const Clock::time_point t0{};
  RenderQueueTarget target(c.floor, c.ceiling, 10s, 1s, t0);
  EXPECT_EQ(target.blocks(), std::max<std::uint32_t>(c.floor, 1));
  for (const Step& s : c.steps) {
    bool changed = s.underrun ? target.underrun(t0 + s.at) : target.tick(t0 + s.at);
    EXPECT_EQ(changed, s.changed) << "at " << std::chrono::duration<double>(s.at).count() << " s";
    EXPECT_EQ(target.blocks(), s.blocks)
        << "at " << std::chrono::duration<double>(s.at).count() << " s";
  }
}

// Underruns just after the stream starts (the captures not yet flowing) leave the
// target; the first one after the grace raises it, and a restart grants a new grace.
TEST(RenderQueueTarget, UnderrunsInTheStartGraceLeaveTheTarget) {
  const Clock::time_point t0{};
  RenderQueueTarget target(3, 16, 10s, 1s, t0);
  target.start(t0 + 5s);
  EXPECT_FALSE(target.underrun(t0 + 5s));
  EXPECT_FALSE(target.underrun(t0 + 5900ms));
  EXPECT_EQ(target.blocks(), 3u);
  EXPECT_TRUE(target.underrun(t0 + 6s));
  EXPECT_EQ(target.blocks(), 4u);
  target.start(t0 + 8s);
  EXPECT_FALSE(target.underrun(t0 + 8500ms));
  EXPECT_EQ(target.blocks(), 4u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RenderQueueTargetTest,
    ::testing::Values(
        // Clean from the start: stays at the floor however long it runs.
        Case{"stays_at_floor", 2, 16, {{5s, false, 2, false}, {100s, false, 2, false}}},
        // Each underrun raises; the stretch counts from the last underrun, not the first.
        Case{"raise_then_lower",
             2,
             16,
             {{1s, true, 3, true},
              {2s, true, 4, true},
              {11s, false, 4, false},
              {12s, false, 3, true},
              {21s, false, 3, false},
              {22s, false, 2, true},
              {40s, false, 2, false}}},
        // An underrun during a stretch starts it again.
        Case{"underrun_restarts_stretch",
             2,
             16,
             {{0s, true, 3, true},
              {9s, true, 4, true},
              {18s, false, 4, false},
              {19s, false, 3, true}}},
        // The ceiling holds, and an underrun there still restarts the stretch.
        Case{"ceiling",
             2,
             3,
             {{0s, true, 3, true},
              {1s, true, 3, false},
              {10500ms, false, 3, false},
              {11s, false, 2, true}}},
        // A ceiling below the floor is the floor; a zero floor is one block.
        Case{"ceiling_below_floor", 4, 2, {{0s, true, 4, false}, {20s, false, 4, false}}},
        Case{"zero_floor", 0, 2, {{0s, true, 2, true}, {10s, false, 1, true}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace voxhaven::audio::pulse
