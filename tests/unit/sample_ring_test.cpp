/*
 * Follows a fixed-size ring of float samples through its count, its read and write indices and the
 * samples that come out. The tests push number sequences whose values tell their position, so a
 * lost, repeated or misplaced sample shows up as a wrong number. Samples go in singly or as a
 * block and come out through drain, which removes what it copies, so a second drain goes on where
 * the first stopped.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "engine/sample_ring.h"

namespace voxhaven::audio {
namespace {

constexpr std::size_t kCap = SampleRing::kCapacity;

// Whole numbers of this size are exact in a float, so the sequences can be compared with == and no
// tolerance.
std::vector<float> counting(std::size_t n, float first = 0.0f) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

// Sizes the buffer from count(), so a drain that hands over fewer samples than the ring claims to
// hold fails here. The ring is empty afterwards.
std::vector<float> drain_all(SampleRing& ring) {
  std::vector<float> out(ring.count());
  EXPECT_EQ(ring.drain(out), out.size());
  return out;
}

TEST(SampleRing, OverflowLosesTheOldestSample) {
  SampleRing ring;
  for (const float x : counting(kCap + 1)) ring.push(x);
  EXPECT_EQ(ring.count(), kCap);
  EXPECT_EQ(ring.read_index(), 1u);
  // In a full ring the two indices meet, just as they do in an empty one; count() is what tells
  // the two apart.
  EXPECT_EQ(ring.write_index(), 1u);
  const std::vector<float> out = drain_all(ring);
  EXPECT_EQ(out.front(), 1.0f);  // the second sample pushed is now the oldest
  EXPECT_EQ(out.back(), static_cast<float>(kCap));
}

TEST(SampleRing, DrainShortfallMovesWhatThereIsAndLeavesTheRestOfTheDestination) {
  SampleRing ring;
  ring.push(counting(100, 1.0f));
  std::vector<float> dest(256, -7.0f);
  EXPECT_EQ(ring.drain(dest), 100u);
  EXPECT_EQ(dest[0], 1.0f);
  EXPECT_EQ(dest[99], 100.0f);
  for (std::size_t i = 100; i < dest.size(); ++i) ASSERT_EQ(dest[i], -7.0f) << i;
  EXPECT_EQ(ring.count(), 0u);
  EXPECT_EQ(ring.drain(dest), 0u);
  EXPECT_EQ(dest[0], 1.0f);
}

TEST(SampleRing, SamplesWrappingTheStorageComeOutInPushOrder) {
  SampleRing ring;
  std::vector<float> sink(kCap - 10);
  ring.push(std::vector<float>(kCap - 10, 0.0f));
  ring.drain(sink);  // read and write now sit 10 slots before the end
  for (const float x : counting(25, 1.0f)) ring.push(x);
  // Ten samples fill slots 4790 to 4799 and the other 15 go to slots 0 to 14, so the next write is
  // at 15.
  EXPECT_EQ(ring.write_index(), 15u);
  EXPECT_EQ(drain_all(ring), counting(25, 1.0f));
  EXPECT_EQ(ring.read_index(), 15u);
}

TEST(SampleRing, TrimKeepsTheNewestSamples) {
  struct Case {
    std::size_t pushed;
    std::size_t limit;
    std::size_t remaining;
    float oldest;
  };
  const Case cases[] = {
      {2000, 960, 960, 1040.0f},      // the oldest 1040 are dropped
      {2000, 2000, 2000, 0.0f},       // at the limit: nothing changes
      {100, 960, 100, 0.0f},          // below the limit: nothing changes
      {100, 0, 0, 0.0f},              // everything goes
      {kCap + 300, 10, 10, 5090.0f},  // after an overflow, across the wrap
  };
  // The last case pushes 5100 samples into 4800 slots, which keeps 300 to 5099; trimming to 10
  // then leaves 5090 to 5099.
  for (const Case& c : cases) {
    SampleRing ring;
    ring.push(counting(c.pushed));
    ring.trim(c.limit);
    ASSERT_EQ(ring.count(), c.remaining) << c.pushed << " to " << c.limit;
    if (c.remaining > 0) {
      std::vector<float> first(1);
      ring.drain(first);
      EXPECT_EQ(first[0], c.oldest) << c.pushed << " to " << c.limit;
    }
  }
}

TEST(SampleRing, ClearForgetsEverything) {
  SampleRing ring;
  ring.push(counting(30));
  ring.clear();
  EXPECT_EQ(ring.count(), 0u);
  // Thirty pushes had moved the write index to 30, so clear() must reset the indices as well as
  // the count.
  EXPECT_EQ(ring.read_index(), 0u);
  EXPECT_EQ(ring.write_index(), 0u);
  ring.push(5.0f);
  EXPECT_EQ(drain_all(ring), std::vector<float>{5.0f});
}

// Pushing a whole block leaves the ring exactly as pushing its samples one by one.
TEST(SampleRing, BlockPushMatchesSamplePushes) {
  struct Case {
    std::size_t before;   // pushed and drained first, to move the indices
    std::size_t pending;  // left unread before the block
    std::size_t block;
  };
  // Whole turns of the ring drop out of the indices: 17 drained, 10 pending and 3 * 4800 + 7
  // pushed leave both at 34. With 100 and 4700 the pending samples end exactly at the storage end,
  // so the block starts at slot 0.
  const Case cases[] = {
      {0, 0, 10},      {kCap - 5, 0, 20}, {kCap - 5, 3, 20},      {100, 4700, 1},
      {100, 4700, 50}, {17, 10, kCap},    {17, 10, 3 * kCap + 7}, {0, 0, 0},
  };
  for (const Case& c : cases) {
    SampleRing one_by_one;
    SampleRing whole;
    for (SampleRing* ring : {&one_by_one, &whole}) {
      std::vector<float> sink(c.before);
      ring->push(counting(c.before, -1e6f));
      ring->drain(sink);
      ring->push(counting(c.pending, -1000.0f));
    }
    const std::vector<float> block = counting(c.block);
    for (const float x : block) one_by_one.push(x);
    whole.push(block);
    const auto label = ::testing::Message() << c.before << "/" << c.pending << "/" << c.block;
    ASSERT_EQ(whole.count(), one_by_one.count()) << label;
    EXPECT_EQ(whole.read_index(), one_by_one.read_index()) << label;
    EXPECT_EQ(whole.write_index(), one_by_one.write_index()) << label;
    EXPECT_EQ(drain_all(whole), drain_all(one_by_one)) << label;
  }
}

}  // namespace
}  // namespace voxhaven::audio
