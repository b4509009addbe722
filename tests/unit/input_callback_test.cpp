/*
 * Feeds sample blocks to an input callback and checks the two things it leaves behind: a level in
 * a shared status and mono samples in a shared ring. The tests that use the callback go through an
 * InputRig, which owns the status and ring and makes callbacks bound to them. A block is converted
 * to float, downmixed, measured and buffered, and the test then reads both places back. Reading
 * the ring drains it, so samples from several blocks come back together, in order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/input_callback.h"

namespace voxhaven::audio {
namespace {

TEST(DownmixToMono, AveragesWholeFramesAndCopiesSingleChannels) {
  struct Case {
    const char* name;
    std::uint16_t channels;
    std::vector<float> block;
    std::vector<float> mono;
  };
  const Case cases[] = {
      {"stereo", 2, {0.5f, -0.5f, 1.0f, 1.0f}, {0.0f, 1.0f}},
      {"stereo, trailing half frame ignored", 2, {0.5f, -0.5f, 1.0f, 1.0f, 9.0f}, {0.0f, 1.0f}},
      {"three channels", 3, {1.0f, 2.0f, 3.0f, -3.0f, 0.0f, 0.0f}, {2.0f, -1.0f}},
      {"fewer samples than channels", 4, {1.0f, 1.0f, 1.0f}, {}},
      {"one channel is copied", 1, {0.25f, 3.0f, -2.0f}, {0.25f, 3.0f, -2.0f}},
      {"zero channels is copied", 0, {0.25f, 3.0f, -2.0f}, {0.25f, 3.0f, -2.0f}},
      {"empty", 2, {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(downmix_to_mono(c.block, c.channels), c.mono) << c.name;
  }
}

struct InputRig {
  std::shared_ptr<SharedStatus> status = std::make_shared<SharedStatus>();
  std::shared_ptr<SharedRing> ring = std::make_shared<SharedRing>();

  // The callback gets the rig's own pointers, so two callbacks made from one rig write to the same
  // status and ring.
  InputCallback callback(std::uint16_t channels, bool is_priority = true) {
    return InputCallback(status, ring, channels, is_priority);
  }
  // The vector is sized and filled under one lock, so the count still holds when drain runs. An
  // empty ring gives an empty vector.
  std::vector<float> buffered() {
    std::lock_guard lock(ring->mutex);
    std::vector<float> out(ring->ring.count());
    ring->ring.drain(out);
    return out;
  }
};

TEST(InputCallback, SixteenBitSamplesConvertExactly) {
  struct Case {
    const char* name;
    InputBlock block;
    float expected;
  };
  const std::int16_t i16[] = {32767, -32768, 0, -32767};
  const std::uint16_t u16[] = {0, 65535, 32768, 32767};
  // Signed samples are scaled by 32767, so -32768 lands just below -1 and is not clamped. Unsigned
  // samples have no exact zero: 32767 and 32768 come out as minus and plus 2^-16.
  const Case cases[] = {
      {"I16 max", std::span<const std::int16_t>(&i16[0], 1), 1.0f},
      {"I16 min", std::span<const std::int16_t>(&i16[1], 1), -1.000030517578125f},
      {"I16 zero", std::span<const std::int16_t>(&i16[2], 1), 0.0f},
      {"I16 -32767", std::span<const std::int16_t>(&i16[3], 1), -1.0f},
      {"U16 zero", std::span<const std::uint16_t>(&u16[0], 1), -1.0f},
      {"U16 max", std::span<const std::uint16_t>(&u16[1], 1), 1.0f},
      {"U16 32768", std::span<const std::uint16_t>(&u16[2], 1), 0.0000152587890625f},
      {"U16 32767", std::span<const std::uint16_t>(&u16[3], 1), -0.0000152587890625f},
  };
  for (const Case& c : cases) {
    InputRig rig;
    InputDataCallback on_data = rig.callback(1);
    on_data(c.block);
    EXPECT_EQ(rig.buffered(), std::vector<float>{c.expected}) << c.name;
  }
}

TEST(InputCallback, PublishesTheBlockLevelAndBuffersTheMonoSamples) {
  struct Case {
    const char* name;
    std::uint16_t channels;
    std::vector<float> block;
    float level;
    std::vector<float> buffered;
  };
  // The level is the root mean square of the mono samples, not of the raw block. Stereo gives {0,
  // 1}, so sqrt((0 + 1) / 2) = 0.7071, where the four raw samples would give about 0.79. The cap
  // at 1.5 touches the level alone. A block without a whole frame publishes 0 and buffers nothing.
  const Case cases[] = {
      {"stereo", 2, {0.5f, -0.5f, 1.0f, 1.0f}, 0.70710677f, {0.0f, 1.0f}},
      {"over full scale: level capped, samples unclipped",
       1,
       {2.0f, 2.0f, 2.0f},
       1.5f,
       {2.0f, 2.0f, 2.0f}},
      {"full-scale square wave", 1, {1.0f, -1.0f, 1.0f, -1.0f}, 1.0f, {1.0f, -1.0f, 1.0f, -1.0f}},
      {"shorter than a frame", 2, {0.9f}, 0.0f, {}},
      {"empty", 1, {}, 0.0f, {}},
  };
  for (const Case& c : cases) {
    InputRig rig;
    rig.status->priority_level = 0.3f;  // a stale level must be replaced
    InputCallback cb = rig.callback(c.channels);
    cb.on_input_data(std::span<const float>(c.block));
    EXPECT_EQ(rig.status->priority_level.load(), c.level) << c.name;
    EXPECT_EQ(rig.buffered(), c.buffered) << c.name;
  }
}

TEST(InputCallback, EachMicrophoneWritesOnlyItsOwnLevel) {
  InputRig rig;
  const std::vector<float> block{0.5f, 0.5f};
  InputCallback fallback = rig.callback(1, /*is_priority=*/false);
  fallback.on_input_data(std::span<const float>(block));
  EXPECT_EQ(rig.status->secondary_level.load(), 0.5f);
  // This check has to come before the priority callback runs, because that one writes the same
  // status.
  EXPECT_EQ(rig.status->priority_level.load(), 0.0f);

  InputCallback priority = rig.callback(1, /*is_priority=*/true);
  priority.on_input_data(std::span<const float>(block));
  EXPECT_EQ(rig.status->priority_level.load(), 0.5f);
}

// The scratch buffer is reused: a short block after a long one must see only its own
// samples, in the level and in the ring.
TEST(InputCallback, ShortBlockAfterLongBlockUsesOnlyItsOwnSamples) {
  InputRig rig;
  InputCallback cb = rig.callback(2);
  const std::vector<std::int16_t> long_block(8, 32767);
  const std::vector<std::int16_t> short_block{0, 0};
  cb.on_input_data(std::span<const std::int16_t>(long_block));
  cb.on_input_data(std::span<const std::int16_t>(short_block));
  // The second block is one silent frame, so a leftover 1.0 in the measured samples would lift the
  // level above 0. The ring does accumulate: eight samples make four frames, then one more
  // follows.
  EXPECT_EQ(rig.status->priority_level.load(), 0.0f);
  EXPECT_EQ(rig.buffered(), (std::vector<float>{1.0f, 1.0f, 1.0f, 1.0f, 0.0f}));
}

TEST(InputCallback, UnsignedStereoIsConvertedBeforeTheDownmix) {
  InputRig rig;
  InputDataCallback on_data = rig.callback(2);
  // The first frame converts to -1 and 1, which average to exactly 0. Averaging the integers first
  // would give about 32767, which converts to a value slightly off zero.
  const std::uint16_t block[] = {0, 65535, 65535, 65535};
  on_data(std::span<const std::uint16_t>(block));
  EXPECT_EQ(rig.buffered(), (std::vector<float>{0.0f, 1.0f}));
  EXPECT_EQ(rig.status->priority_level.load(), 0.70710677f);
}

}  // namespace
}  // namespace voxhaven::audio
