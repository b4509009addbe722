/*
 * Tests the mixer that chooses between a priority and a fallback microphone, and the callbacks
 * that feed and drive it. Capture pushes mono samples into two rings; for each output block the
 * mixer bounds the live parameters, updates envelope and gate from the priority level in the
 * status, trims and drains the rings, crossfades, and publishes the output level, counters and
 * active source. MixRig holds that shared state, and a test has to set up status, state and rings
 * before calling mix, since the block reads them as they are. Time is passed in, which makes the
 * hold tests exact.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "engine/input_callback.h"
#include "engine/mixer.h"

namespace voxhaven::audio {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// A fixed instant instead of the real clock. It lies an hour past the clock's epoch, so the ten
// seconds subtracted for last_open do not reach back before it.
const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);

// Both rings, the mixer state, the live parameters and the status of one engine run,
// with both microphones connected and a mixer that starts all fallback.
struct MixRig {
  // Shared pointers, because the input and output callbacks are built from them and work on the
  // same objects the test inspects.
  std::shared_ptr<SharedRing> priority = std::make_shared<SharedRing>();
  std::shared_ptr<SharedRing> fallback = std::make_shared<SharedRing>();
  std::shared_ptr<SharedMixerState> mixer = std::make_shared<SharedMixerState>();
  std::shared_ptr<LiveConfig> config = std::make_shared<LiveConfig>();
  std::shared_ptr<SharedStatus> status = std::make_shared<SharedStatus>();
  // Kept between blocks, so a later block meets the lists that an earlier one left behind.
  MixScratch scratch;

  MixRig() {
    mixer->state = make_mixer_state(EngineConfig{}, t0);
    status->priority_connected = true;
    status->secondary_connected = true;
  }

  // Edits a copy of the parameters and puts it back as a whole. Two callers at once could
  // overwrite each other's edit, so the threaded test edits from a single thread.
  void configure(auto&& edit) {
    EngineConfig c = config->copy();
    edit(c);
    config->replace(c);
  }
  static void feed(SharedRing& ring, const std::vector<float>& samples) {
    std::lock_guard lock(ring.mutex);
    ring.ring.push(samples);
  }
  static std::size_t buffered(SharedRing& ring) {
    std::lock_guard lock(ring.mutex);
    return ring.ring.count();
  }
  void mix(std::span<float> block, std::uint16_t channels, Clock::time_point now) {
    mix_output_block(block, channels, *priority, *fallback, *mixer, *config, *status, now, scratch);
  }
  // A mono block of `frames` frames.
  std::vector<float> mix(std::size_t frames, Clock::time_point now = t0) {
    // -9 lies outside the output range, so a sample the mixer did not write stands out.
    std::vector<float> block(frames, -9.0f);
    mix(block, 1, now);
    return block;
  }
  // Direct access without a lock, fit for tests where no callback runs on another thread.
  MixerState& state() { return mixer->state; }
};

TEST(MixerState, StartsAllFallbackSeededFromTheStartCopy) {
  EngineConfig start;
  start.threshold = 0.1f;
  start.hold_ms = 700;
  const MixerState s = make_mixer_state(start, t0);
  // Ten seconds back is longer than the largest hold of 5000 ms, so a fresh state does not count
  // as recently open.
  EXPECT_EQ(s.last_open, t0 - std::chrono::seconds(10));
  EXPECT_EQ(s.hold_ms, 700u);
  EXPECT_EQ(s.threshold, 0.1f);
  EXPECT_EQ(s.attack, 0.35f);
  EXPECT_EQ(s.release, 0.08f);
  EXPECT_EQ(s.envelope, 0.0f);
  EXPECT_FALSE(s.gate_open);
  EXPECT_EQ(s.mix, 0.0f);
  EXPECT_EQ(s.sample_rate, 48000.0f);
}

TEST(MixBounds, EveryParameterIsBoundedWhereItIsUsed) {
  struct Case {
    const char* name;
    MixParams params;
    float sample_rate;
    MixBounds expected;
  };
  // Starts from the defaults, so a row differs from them only in what it sets.
  auto with = [](auto edit) {
    MixParams p;
    edit(p);
    return p;
  };
  // Expected values stand in the order hold, crossfade frames, threshold, then priority, fallback
  // and output gain. Frames are milliseconds times rate over 1000: 5 ms at 48000 Hz give 240 and
  // 10 ms at 44100 Hz give 441. A boost becomes the factor 10^(dB / 20), so 24 dB gives 15.848933
  // and 6 dB gives 1.9952623, and that factor multiplies the bounded volume.
  const Case cases[] = {
      {"defaults", {}, 48000.0f, {150, 240.0f, 0.02f, 1.0f, 1.0f, 1.0f}},
      {"hold 10000 acts as 5000",
       with([](MixParams& p) { p.hold_ms = 10000; }),
       48000.0f,
       {5000, 240.0f, 0.02f, 1.0f, 1.0f, 1.0f}},
      {"threshold 0 acts as 0.0005",
       with([](MixParams& p) { p.threshold = 0.0f; }),
       48000.0f,
       {150, 240.0f, 0.0005f, 1.0f, 1.0f, 1.0f}},
      {"threshold 7 acts as 0.5",
       with([](MixParams& p) { p.threshold = 7.0f; }),
       48000.0f,
       {150, 240.0f, 0.5f, 1.0f, 1.0f, 1.0f}},
      {"crossfade at 44100 Hz",
       with([](MixParams& p) { p.crossfade_ms = 10; }),
       44100.0f,
       {150, 441.0f, 0.02f, 1.0f, 1.0f, 1.0f}},
      {"crossfade 0",
       with([](MixParams& p) { p.crossfade_ms = 0; }),
       48000.0f,
       {150, 0.0f, 0.02f, 1.0f, 1.0f, 1.0f}},
      {"boost 30 dB acts as 24 dB, -6 dB as 0 dB",
       with([](MixParams& p) {
         p.priority_boost_db = 30.0f;
         p.secondary_boost_db = -6.0f;
         p.output_boost_db = 6.0f;
       }),
       48000.0f,
       {150, 240.0f, 0.02f, 15.848933f, 1.0f, 1.9952623f}},
      {"volume 3 acts as 2, -1 as 0",
       with([](MixParams& p) {
         p.priority_volume = 3.0f;
         p.secondary_volume = -1.0f;
         p.output_volume = 0.5f;
       }),
       48000.0f,
       {150, 240.0f, 0.02f, 2.0f, 0.0f, 0.5f}},
      {"output gain, volume and boost at their caps",
       with([](MixParams& p) {
         // The factors are bounded before they are multiplied: gain 2 × volume 2 × 15.848933 =
         // 63.395733. The product is not bounded again.
         p.output_gain = 9.0f;
         p.output_volume = 9.0f;
         p.output_boost_db = 99.0f;
       }),
       48000.0f,
       {150, 240.0f, 0.02f, 1.0f, 1.0f, 63.395733f}},
      {"negative output gain is silence",
       with([](MixParams& p) { p.output_gain = -0.5f; }),
       48000.0f,
       {150, 240.0f, 0.02f, 1.0f, 1.0f, 0.0f}},
      {"NaN parameters land on a bound",
       with([](MixParams& p) {
         // NaN compares false with both bounds, so it needs a clamp that still picks one: the
         // threshold lands on its lower bound and the volume on 0.
         p.threshold = std::numeric_limits<float>::quiet_NaN();
         p.priority_volume = std::numeric_limits<float>::quiet_NaN();
       }),
       48000.0f,
       {150, 240.0f, 0.0005f, 0.0f, 1.0f, 1.0f}},
  };
  for (const Case& c : cases) {
    const MixBounds b = apply_bounds(c.params, c.sample_rate);
    EXPECT_EQ(b.hold_ms, c.expected.hold_ms) << c.name;
    // Gains come out of float powers and products, hence a comparison within a few float steps;
    // the hold time is an integer and must match exactly.
    EXPECT_FLOAT_EQ(b.crossfade_frames, c.expected.crossfade_frames) << c.name;
    EXPECT_FLOAT_EQ(b.threshold, c.expected.threshold) << c.name;
    EXPECT_FLOAT_EQ(b.priority_gain, c.expected.priority_gain) << c.name;
    EXPECT_FLOAT_EQ(b.fallback_gain, c.expected.fallback_gain) << c.name;
    EXPECT_FLOAT_EQ(b.output_gain, c.expected.output_gain) << c.name;
  }
}

TEST(Mixer, BlockStoresTheBoundsAndTheGateConstantsInTheState) {
  MixRig rig;
  rig.configure([](EngineConfig& c) {
    c.threshold = 7.0f;
    c.hold_ms = 10000;
  });
  // Wrong values on purpose: a block writes the attack and release constants back, while hold and
  // threshold come from the bounded parameters.
  rig.state().attack = 0.9f;
  rig.state().release = 0.9f;
  rig.mix(16);
  EXPECT_EQ(rig.state().threshold, 0.5f);
  EXPECT_EQ(rig.state().hold_ms, 5000u);
  EXPECT_EQ(rig.state().attack, 0.35f);
  EXPECT_EQ(rig.state().release, 0.08f);
}

TEST(Mixer, EnvelopeRisesWithAttackAndTheGateOpensOnTheSecondBlock) {
  MixRig rig;
  // The envelope takes one step per block, not per frame, and moves 0.35 of the way to the level.
  // From 0 towards 0.05 that gives 0.0175, still under the threshold of 0.02. The next block adds
  // 0.35 × 0.0325 and reaches 0.028875, which opens the gate.
  rig.status->priority_level = 0.05f;
  rig.mix(64, t0);
  EXPECT_FLOAT_EQ(rig.state().envelope, 0.0175f);
  EXPECT_FALSE(rig.state().gate_open);
  EXPECT_FALSE(rig.status->priority_gate.load());

  rig.mix(64, t0 + milliseconds(1));
  EXPECT_FLOAT_EQ(rig.state().envelope, 0.028875f);
  EXPECT_TRUE(rig.state().gate_open);
  EXPECT_TRUE(rig.status->priority_gate.load());
  // A loud block stores its own time here, and the hold is counted from it.
  EXPECT_EQ(rig.state().last_open, t0 + milliseconds(1));
}

TEST(Mixer, EnvelopeFallsWithRelease) {
  MixRig rig;
  // Falling uses 0.08 of the difference: 0.1 - 0.08 × 0.1 = 0.092.
  rig.state().envelope = 0.1f;
  rig.status->priority_level = 0.0f;
  rig.mix(64);
  EXPECT_FLOAT_EQ(rig.state().envelope, 0.092f);
}

// The gate was last at or above the threshold at t0; every later block is quiet.
TEST(Mixer, HoldCountsFromTheLastLoudBlock) {
  struct Case {
    std::uint64_t hold_ms;
    nanoseconds elapsed;
    bool open;
  };
  // The hold includes its last instant: at exactly 150 ms the gate is open and one nanosecond
  // later it is closed. A hold of 10000 ms ends at the bound of 5000, and a hold of 0 still keeps
  // the gate open while no time has passed.
  const Case cases[] = {
      {150, milliseconds(150), true},
      {150, milliseconds(150) + nanoseconds(1), false},
      {150, milliseconds(20), true},
      {10000, milliseconds(5000), true},
      {10000, milliseconds(5000) + nanoseconds(1), false},
      {0, nanoseconds(0), true},
      {0, nanoseconds(1), false},
  };
  for (const Case& c : cases) {
    MixRig rig;
    rig.configure([&](EngineConfig& cfg) { cfg.hold_ms = c.hold_ms; });
    // Puts the rig in the middle of a hold. The envelope is 0, so nothing but the hold can keep
    // the gate open.
    rig.state().gate_open = true;
    rig.state().last_open = t0;
    rig.status->priority_level = 0.0f;
    rig.mix(32, t0 + c.elapsed);
    EXPECT_EQ(rig.state().gate_open, c.open) << c.hold_ms << " ms after " << c.elapsed.count();
    EXPECT_EQ(rig.status->priority_gate.load(), c.open) << c.hold_ms;
    // A held gate must not refresh last_open, or the hold would renew itself and a quiet
    // microphone would stay selected.
    EXPECT_EQ(rig.state().last_open, t0) << c.hold_ms;
  }
}

// Priority full scale, fallback silent, unit gains: each output sample is the mix position.
TEST(Mixer, CrossfadeMovesOneStepPerFrame) {
  MixRig rig;  // 5 ms at 48000 Hz: 240 frames
  // 0.35 × 0.5 = 0.175 is above the threshold, so the gate opens in this very block and the fade
  // starts at its first frame.
  rig.status->priority_level = 0.5f;
  MixRig::feed(*rig.priority, std::vector<float>(480, 1.0f));
  const std::vector<float> out = rig.mix(480);
  // The position moves before the frame is weighted, so the first sample is one step and not 0.
  EXPECT_FLOAT_EQ(out[0], 1.0f / 240.0f);
  EXPECT_NEAR(out[119], 0.5f, 1e-6f);  // 120 float steps of 1/240
  EXPECT_LT(out[238], 1.0f);
  // Sample 239 is left unchecked, because 240 added float steps may end a hair off 1. From here on
  // the position is held at exactly 1.
  for (std::size_t i = 240; i < out.size(); ++i) ASSERT_EQ(out[i], 1.0f) << i;
  EXPECT_EQ(rig.state().mix, 1.0f);
}

TEST(Mixer, CrossfadeOfZeroSwitchesOnTheFirstFrame) {
  MixRig rig;
  rig.configure([](EngineConfig& c) { c.crossfade_ms = 0; });
  rig.status->priority_level = 0.5f;
  MixRig::feed(*rig.priority, std::vector<float>(8, 0.25f));
  // The rings carry different values, so a leftover share of the fallback would show in the first
  // sample.
  MixRig::feed(*rig.fallback, std::vector<float>(8, 0.75f));
  EXPECT_EQ(rig.mix(8), std::vector<float>(8, 0.25f));
}

TEST(Mixer, CrossfadeFollowsTheOutputRate) {
  MixRig rig;
  // The rate comes from the mixer state, so the same 5 ms need fewer frames here and one step is
  // 1/40 = 0.025.
  rig.state().sample_rate = 8000.0f;  // 5 ms: 40 frames
  rig.status->priority_level = 0.5f;
  MixRig::feed(*rig.priority, std::vector<float>(64, 1.0f));
  const std::vector<float> out = rig.mix(64);
  EXPECT_FLOAT_EQ(out[0], 0.025f);
  EXPECT_EQ(out[40], 1.0f);
}

// The mix position is pinned at 0.5 (a crossfade far too long to move it).
TEST(Mixer, ShortBufferContributesSilenceForTheMissingFrames) {
  MixRig rig;
  // 5,000,000 ms at 48000 Hz are 240 million frames. One step is about 4e-9, less than half the
  // spacing of floats near 0.5, so adding it leaves the position unchanged.
  rig.configure([](EngineConfig& c) { c.crossfade_ms = 5'000'000; });
  rig.state().mix = 0.5f;
  rig.status->priority_level = 0.5f;
  // A full block first, so stale samples in the reused lists would show.
  MixRig::feed(*rig.priority, std::vector<float>(256, 0.8f));
  MixRig::feed(*rig.fallback, std::vector<float>(256, 0.8f));
  EXPECT_EQ(rig.mix(256), std::vector<float>(256, 0.8f));
  MixRig::feed(*rig.priority, std::vector<float>(100, 0.4f));
  MixRig::feed(*rig.fallback, std::vector<float>(256, 0.2f));
  // With equal weights the first 100 frames give 0.5 × 0.4 + 0.5 × 0.2 = 0.3. After that the
  // priority side adds 0 and 0.1 remains; a stale 0.8 would give 0.5 instead.
  const std::vector<float> out = rig.mix(256);
  for (std::size_t i = 0; i < 100; ++i) ASSERT_FLOAT_EQ(out[i], 0.3f) << i;
  for (std::size_t i = 100; i < 256; ++i) ASSERT_FLOAT_EQ(out[i], 0.1f) << i;
}

TEST(Mixer, BacklogIsTrimmedToTwoBlocks) {
  MixRig rig;
  rig.status->priority_connected = false;
  std::vector<float> samples(2000);
  // A ramp in steps of 1/4096, which float holds exactly, so an output value tells which input
  // sample it was.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i) / 4096.0f;
  MixRig::feed(*rig.priority, samples);
  MixRig::feed(*rig.fallback, samples);
  // Of 2000 samples the newest 2 × 480 = 960 are kept. The block takes samples 1040 to 1519 and
  // leaves 480 for the next one.
  const std::vector<float> out = rig.mix(480);
  EXPECT_EQ(out.front(), 1040.0f / 4096.0f);  // the oldest 1040 were dropped
  EXPECT_EQ(out.back(), 1519.0f / 4096.0f);
  // The disconnected ring is trimmed and drained as well, so old audio does not pile up there.
  EXPECT_EQ(MixRig::buffered(*rig.priority), 480u);
  EXPECT_EQ(MixRig::buffered(*rig.fallback), 480u);
}

// The glitch counters: a block counts as padded when a connected microphone's ring was
// short of it (a disconnected one's empty ring is not a glitch); every sample dropped by
// the trim counts, whatever the connection.
TEST(Mixer, CountsPaddedBlocksAndTrimmedSamples) {
  struct Case {
    const char* name;
    bool priority_connected;
    bool fallback_connected;
    std::size_t priority_held;
    std::size_t fallback_held;
    std::uint64_t padded;
    std::uint64_t trimmed;
  };
  // With blocks of 256 the limit is 512 samples a ring, and 512 itself is not trimmed. Trimmed
  // samples add up over both rings: 600 - 512 = 88 and 1000 - 512 = 488. Padding is counted per
  // block, so two short rings still give 1.
  for (const Case& c : std::vector<Case>{
           {"both exactly one block", true, true, 256, 256, 0, 0},
           {"priority short", true, true, 255, 256, 1, 0},
           {"both short count once", true, true, 0, 10, 1, 0},
           {"disconnected priority empty", false, true, 0, 256, 0, 0},
           {"both disconnected", false, false, 0, 0, 0, 0},
           {"two blocks kept", true, true, 512, 512, 0, 0},
           {"backlog trimmed on both", true, true, 600, 1000, 0, 88 + 488},
           {"disconnected backlog trimmed", false, true, 700, 256, 0, 188},
       }) {
    SCOPED_TRACE(c.name);
    MixRig rig;
    rig.status->priority_connected = c.priority_connected;
    rig.status->secondary_connected = c.fallback_connected;
    MixRig::feed(*rig.priority, std::vector<float>(c.priority_held, 0.1f));
    MixRig::feed(*rig.fallback, std::vector<float>(c.fallback_held, 0.1f));
    rig.mix(256);
    EXPECT_EQ(rig.status->padded_blocks.load(), c.padded);
    EXPECT_EQ(rig.status->trimmed_frames.load(), c.trimmed);
  }
}

// Capture and render in lockstep (one block in, one block out) never count a glitch.
TEST(Mixer, LockstepBlocksCountNoGlitch) {
  MixRig rig;
  // Each round fills and empties the rings exactly, so what is held equals the block length; a
  // comparison off by one would count pads here.
  for (int block = 0; block < 100; ++block) {
    MixRig::feed(*rig.priority, std::vector<float>(128, 0.1f));
    MixRig::feed(*rig.fallback, std::vector<float>(128, 0.1f));
    rig.mix(128);
  }
  EXPECT_EQ(rig.status->padded_blocks.load(), 0u);
  EXPECT_EQ(rig.status->trimmed_frames.load(), 0u);
}

TEST(Mixer, DisconnectedPriorityPassesTheFallbackAndFreezesTheGate) {
  MixRig rig;
  rig.status->priority_connected = false;
  rig.status->priority_level = 0.9f;
  rig.status->secondary_level = 0.0f;
  // Leaves the state as after a spell on the priority side, with the gate open and the mix at 1.
  // With that microphone gone the output must be pure fallback from the first frame, without
  // waiting for a fade.
  rig.state().gate_open = true;
  rig.state().envelope = 0.3f;
  rig.state().mix = 1.0f;
  rig.configure([](EngineConfig& c) {
    c.secondary_volume = 0.5f;
    c.output_gain = 1.5f;
  });
  MixRig::feed(*rig.priority, std::vector<float>(4, 0.8f));
  MixRig::feed(*rig.fallback, std::vector<float>(4, 0.4f));
  const std::vector<float> out = rig.mix(4);
  EXPECT_EQ(out, std::vector<float>(4, 0.3f));  // 0.4 × 0.5 × 1.5
  EXPECT_FALSE(rig.status->priority_gate.load());
  EXPECT_EQ(rig.status->active_source(), ActiveSource::Secondary);
  // The stored gate stays open although the published one is closed. Envelope and last_open are
  // untouched too, even with a level of 0.9 still in the status.
  EXPECT_TRUE(rig.state().gate_open);
  EXPECT_EQ(rig.state().envelope, 0.3f);
  EXPECT_EQ(rig.state().last_open, t0 - std::chrono::seconds(10));
  // The position keeps moving although the output does not use it: 1 - 4/240 = 0.98333.
  EXPECT_FLOAT_EQ(rig.state().mix, 0.98333335f);  // four steps back towards 0.0
}

TEST(Mixer, BothDisconnectedIsSilence) {
  MixRig rig;
  rig.status->priority_connected = false;
  rig.status->secondary_connected = false;
  // The fallback level is high and samples lie in both rings, so the silence comes from the
  // connection flags alone.
  rig.status->secondary_level = 0.5f;
  MixRig::feed(*rig.priority, std::vector<float>(4, 0.8f));
  MixRig::feed(*rig.fallback, std::vector<float>(4, 0.4f));
  EXPECT_EQ(rig.mix(4), std::vector<float>(4, 0.0f));
  EXPECT_EQ(rig.status->output_level.load(), 0.0f);
  EXPECT_EQ(rig.status->active_source(), ActiveSource::Silence);
}

TEST(Mixer, OutputIsBoundedToFullScaleWhateverTheGains) {
  MixRig rig;
  rig.configure([](EngineConfig& c) {
    c.secondary_boost_db = 24.0f;
    c.output_gain = 2.0f;
  });
  // The total gain is 15.848933 × 2 = 31.697866. It drives ±0.5 far past full scale, where the
  // result is cut to ±1, while ±0.001 stays in range and shows that the cut does not scale the
  // other samples.
  MixRig::feed(*rig.fallback, {0.5f, -0.5f, 0.001f, -0.001f});
  const std::vector<float> out = rig.mix(4);
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[1], -1.0f);
  EXPECT_FLOAT_EQ(out[2], 0.031697866f);
  EXPECT_FLOAT_EQ(out[3], -0.031697866f);
}

// An infinite capture sample times a zero crossfade weight is NaN; it must come out
// as silence, not as NaN on the cable.
TEST(Mixer, NonFiniteInputNeverReachesTheOutput) {
  MixRig rig;
  rig.configure([](EngineConfig& c) { c.crossfade_ms = 0; });
  rig.status->priority_level = 0.5f;  // gate opens: mix 1.0, the fallback weighs 0
  MixRig::feed(*rig.priority, {0.5f, 0.5f});
  MixRig::feed(*rig.fallback, {std::numeric_limits<float>::infinity(), 0.1f});
  const std::vector<float> out = rig.mix(2);
  EXPECT_EQ(out[0], 0.0f);
  // The damage stays within its own frame; the next one is mixed as usual.
  EXPECT_EQ(out[1], 0.5f);
}

TEST(Mixer, StereoBlockCarriesTheSameValueInBothChannels) {
  MixRig rig;
  // A starting count other than 0 shows that the block adds to it. It adds 480 frames, not the 960
  // samples of the stereo block.
  rig.status->frames_processed = 1000;
  std::vector<float> fallback(480);
  for (std::size_t i = 0; i < fallback.size(); ++i) fallback[i] = static_cast<float>(i) / 1024.0f;
  MixRig::feed(*rig.fallback, fallback);
  std::vector<float> block(2 * 480, -9.0f);
  rig.mix(block, 2, t0);
  for (std::size_t i = 0; i < 480; ++i) {
    ASSERT_EQ(block[2 * i], fallback[i]) << i;
    ASSERT_EQ(block[2 * i + 1], fallback[i]) << i;
  }
  EXPECT_EQ(rig.status->frames_processed.load(), 1480u);
}

TEST(Mixer, OnlyWholeFramesAreWritten) {
  struct Case {
    std::uint16_t channels;
    std::size_t length;
    std::size_t written;
  };
  // Seven samples in three channels are two whole frames, so 6 are written and the seventh keeps
  // its -9. A channel count of 0 is treated as 1.
  const Case cases[] = {{3, 7, 6}, {6, 13, 12}, {0, 3, 3}, {1, 5, 5}};
  for (const Case& c : cases) {
    MixRig rig;
    MixRig::feed(*rig.fallback, std::vector<float>(16, 0.5f));
    std::vector<float> block(c.length, -9.0f);
    rig.mix(block, c.channels, t0);
    for (std::size_t i = 0; i < c.length; ++i) {
      ASSERT_EQ(block[i], i < c.written ? 0.5f : -9.0f) << c.channels << " ch, sample " << i;
    }
    const std::size_t channels = c.channels == 0 ? 1 : c.channels;
    EXPECT_EQ(rig.status->frames_processed.load(), c.written / channels) << c.channels;
  }
}

TEST(Mixer, BlockShorterThanOneFrameChangesNothing) {
  MixRig rig;
  rig.status->priority_level = 0.5f;
  rig.status->output_level = 0.25f;
  // Far more than two blocks, so an unchanged count below shows that the trim did not run either.
  MixRig::feed(*rig.fallback, std::vector<float>(4000, 0.5f));
  std::vector<float> block{-9.0f};
  // One sample of a stereo stream is no whole frame, and the call must end before envelope, level,
  // source or rings are touched. The empty span below takes the same way out.
  rig.mix(block, 2, t0);
  rig.mix(std::span<float>(), 1, t0);
  EXPECT_EQ(block[0], -9.0f);
  EXPECT_EQ(rig.status->frames_processed.load(), 0u);
  EXPECT_EQ(rig.status->output_level.load(), 0.25f);
  EXPECT_EQ(rig.status->active_source(), ActiveSource::Stopped);
  EXPECT_EQ(rig.state().envelope, 0.0f);
  EXPECT_EQ(MixRig::buffered(*rig.fallback), 4000u);
}

TEST(Mixer, OutputLevelIsTheBlockRms) {
  MixRig rig;
  rig.status->priority_connected = false;
  MixRig::feed(*rig.fallback, {0.5f, -0.5f, 0.5f, -0.5f});
  rig.mix(4);
  // The root of the mean square is 0.5, whereas a plain mean of these samples would be 0.
  EXPECT_EQ(rig.status->output_level.load(), 0.5f);
}

TEST(Mixer, ParameterChangesTakeEffectAtTheNextBlock) {
  MixRig rig;
  rig.status->priority_connected = false;
  MixRig::feed(*rig.fallback, std::vector<float>(8, 0.5f));
  // The parameters are read afresh for the next block, which takes the four samples still in the
  // ring.
  EXPECT_EQ(rig.mix(4), std::vector<float>(4, 0.5f));
  rig.configure([](EngineConfig& c) { c.output_volume = 0.5f; });
  EXPECT_EQ(rig.mix(4), std::vector<float>(4, 0.25f));
}

TEST(ActiveSource, DecidedFromConnectionsGateMixAndFallbackLevel) {
  struct Case {
    bool priority;
    bool fallback;
    bool gate;
    float mix;
    float fallback_level;
    ActiveSource expected;
  };
  using enum ActiveSource;
  // An open gate on a connected priority microphone decides by itself. With the gate closed, a mix
  // of 0.6 still counts as priority and 0.4 as fallback; 0.45 and 0.55 lie in between, where the
  // fallback's level decides: 0.0009 is enough, 0.0008 is not. With the priority gone, mix and
  // level no longer matter, and with the fallback gone a low mix means silence.
  const Case cases[] = {
      {true, true, true, 0.0f, 0.5f, Priority},       {true, false, true, 0.0f, 0.0f, Priority},
      {true, true, false, 0.6f, 0.5f, Priority},      {true, true, false, 0.55f, 0.0f, Silence},
      {true, true, false, 0.45f, 0.0f, Silence},      {true, true, false, 0.4f, 0.0f, Secondary},
      {true, true, false, 0.55f, 0.0009f, Secondary}, {true, true, false, 0.5f, 0.0008f, Silence},
      {true, false, false, 0.0f, 0.0f, Silence},      {true, false, false, 0.6f, 0.0f, Priority},
      {false, true, false, 0.0f, 0.0f, Secondary},    {false, true, false, 0.9f, 0.0f, Secondary},
      {false, false, false, 0.0f, 0.0f, Silence},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decide_active_source(c.priority, c.fallback, c.gate, c.mix, c.fallback_level),
              c.expected)
        << c.priority << c.fallback << c.gate << " mix " << c.mix << " level " << c.fallback_level;
  }
}

TEST(Mixer, PublishesTheActiveSourceAfterTheLastFrame) {
  struct Case {
    float mix_before;
    ActiveSource expected;
  };
  // Gate closed, quiet fallback; a crossfade too long to move the mix.
  const Case cases[] = {{0.55f, ActiveSource::Silence},
                        {0.4f, ActiveSource::Secondary},
                        {0.6f, ActiveSource::Priority}};
  for (const Case& c : cases) {
    MixRig rig;
    rig.configure([](EngineConfig& cfg) { cfg.crossfade_ms = 5'000'000; });
    rig.state().mix = c.mix_before;
    rig.mix(16);
    EXPECT_EQ(rig.status->active_source(), c.expected) << c.mix_before;
  }
}

TEST(I16Output, SamplesConvertWithTruncationTowardZero) {
  struct Case {
    float sample;
    std::int16_t expected;
  };
  // The scale is 32767 in both directions, so -32768 does not occur. 0.5 × 32767 = 16383.5 loses
  // its fraction, and the negative side is cut the same way, which keeps the two symmetric. Values
  // past full scale are bounded first, and NaN turns into 0.
  const Case cases[] = {
      {1.0f, 32767},
      {-1.0f, -32767},
      {0.5f, 16383},
      {-0.5f, -16383},
      {0.0f, 0},
      {3.0f, 32767},
      {-3.0f, -32767},
      {1.0f / 32767.0f, 1},
      {std::numeric_limits<float>::quiet_NaN(), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(to_i16_sample(c.sample), c.expected) << c.sample;
}

TEST(I16Output, CallbackMixesThenConvertsTheWholeBlock) {
  MixRig rig;
  rig.status->priority_connected = false;
  rig.configure([](EngineConfig& c) { c.output_gain = 2.0f; });
  // At a gain of 2 the first two samples are cut to full scale, and 0.25 becomes 0.5, which
  // converts to 16383.
  MixRig::feed(*rig.fallback, {1.0f, -1.0f, 0.25f});
  OutputCallback cb(rig.priority, rig.fallback, rig.mixer, rig.config, rig.status, 2);
  // Three frames of stereo plus a trailing half frame, which gets the scratch's 0.
  std::vector<std::int16_t> block(7, 1234);
  cb.on_output_data(std::span<std::int16_t>(block), t0);
  EXPECT_EQ(block, (std::vector<std::int16_t>{32767, 32767, -32767, -32767, 16383, 16383, 0}));
  EXPECT_EQ(rig.status->frames_processed.load(), 3u);

  // Shorter than a frame: nothing is mixed and the scratch's zeros are delivered.
  std::vector<std::int16_t> short_block{1234};
  // The copy works on the same rings and status as cb, so the frame count read from the rig covers
  // both. This wrapper takes no time argument.
  OutputDataCallback on_data = cb;
  on_data(std::span<std::int16_t>(short_block));
  EXPECT_EQ(short_block[0], 0);
  EXPECT_EQ(rig.status->frames_processed.load(), 3u);
}

TEST(OutputCallback, FloatBlocksAreMixedInPlace) {
  MixRig rig;
  rig.status->priority_connected = false;
  MixRig::feed(*rig.fallback, {0.5f, 0.25f});
  // The same wrapper type accepts float and 16-bit blocks; a float block receives the mix directly
  // in the caller's buffer.
  OutputDataCallback on_data =
      OutputCallback(rig.priority, rig.fallback, rig.mixer, rig.config, rig.status, 1);
  std::vector<float> block(2, -9.0f);
  on_data(std::span<float>(block));
  EXPECT_EQ(block, (std::vector<float>{0.5f, 0.25f}));
}

// Two capture threads and one render thread on the same rings, status and mixer state,
// with the parameters replaced meanwhile: the sanitizer builds check the locking.
TEST(Mixer, CallbacksRunConcurrentlyOnTheirOwnThreads) {
  MixRig rig;
  std::atomic<bool> done{false};
  auto capture = [&](std::shared_ptr<SharedRing> ring, bool is_priority) {
    InputCallback cb(rig.status, std::move(ring), 2, is_priority);
    // 256 samples in two channels make 128 frames, the size of one render block.
    const std::vector<std::int16_t> block(256, 8000);
    while (!done.load()) cb.on_input_data(std::span<const std::int16_t>(block));
  };
  std::thread priority(capture, rig.priority, true);
  std::thread fallback(capture, rig.fallback, false);
  std::thread editor([&] {
    for (int i = 0; !done.load(); ++i) {
      rig.configure([i](EngineConfig& c) { c.output_volume = (i % 2 == 0) ? 0.5f : 1.0f; });
    }
  });
  OutputCallback out(rig.priority, rig.fallback, rig.mixer, rig.config, rig.status, 2);
  std::vector<float> block(2 * 128);
  // Capture timing is not controlled, so sample values cannot be predicted. The bound of 1 and the
  // final frame count hold however the threads interleave, because short blocks are padded and
  // still counted in full.
  for (int i = 0; i < 500; ++i) {
    out.on_output_data(std::span<float>(block), Clock::now());
    for (const float y : block) ASSERT_LE(std::fabs(y), 1.0f);
  }
  // Set before joining: the three threads loop until they see it, and a join would otherwise not
  // return.
  done = true;
  priority.join();
  fallback.join();
  editor.join();
  EXPECT_EQ(rig.status->frames_processed.load(), 500u * 128u);
}

}  // namespace
}  // namespace voxhaven::audio
