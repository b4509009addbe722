// How much a render stream renders for what each flowing capture has staged: the latest
// capture sets the pace, a stalled one is padded past the slack, and a quiet one never
// holds back one that sounds (nor pushes it on, but past the stall).
#include "platform/pulse/capture_pace.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace voxhaven::audio::pulse {
namespace {

constexpr std::size_t kSlack = 4;
constexpr std::size_t kStall = 16;
constexpr std::size_t kNone = SIZE_MAX;

struct Capture {
  std::size_t staged;
  bool quiet;
};

struct Case {
  const char* name;
  std::vector<Capture> captures;
  std::size_t frames;
};

class CapturePaceTest : public ::testing::TestWithParam<Case> {};

TEST_P(CapturePaceTest, RendersWhatTheCapturesThatCountHaveBrought) {
  CapturePace pace;
  for (const Capture& c : GetParam().captures) pace.add(c.staged, c.quiet);
  EXPECT_EQ(pace.ready(kSlack, kStall), GetParam().frames);
}

INSTANTIATE_TEST_SUITE_P(
    Captures, CapturePaceTest,
    ::testing::Values(
        Case{"NoneFlows", {}, kNone}, Case{"OneSounds", {{3, false}}, 3},
        Case{"TheLaterOfTwoSetsThePace", {{6, false}, {2, false}}, 2},
        Case{"OneThatSoundsAndStallsIsPaddedPastTheSlack", {{7, false}, {2, false}}, 7},
        Case{"TwoQuietOnesKeepThePaceOfTheLater", {{6, true}, {2, true}}, 2},
        Case{"TwoQuietOnesPadAStalledOne", {{7, true}, {2, true}}, 7},
        Case{"AQuietOneThatLagsDoesNotHoldBack", {{2, false}, {0, true}}, 2},
        Case{"AQuietOneAheadDoesNotPushOn", {{2, false}, {9, true}}, 2},
        Case{"ASoundingOneThatLagsIsWaitedFor", {{0, false}, {5, true}}, 0},
        Case{"AQuietOnePushesOnPastTheStall", {{2, false}, {19, true}}, 19}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace voxhaven::audio::pulse
