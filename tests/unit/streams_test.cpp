/*
 * Runs choose_stream_config and the two open functions against scripted devices. The config tests
 * hand a device straight to the chooser. The others add devices to a host, open them by id and
 * then play the audio backend's part by hand: they feed input, pull output or raise an error. What
 * a stream does is read back from the objects it shares with the rest of a run, namely the status,
 * the rings, the mixer and the flags, and from the exact log lines.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/streams.h"
#include "base/logging.h"
#include "support/log_capture.h"
#include "support/scripted_host.h"

namespace voxhaven::audio {
namespace {

using testing::DeviceScript;
using testing::LogCapture;
using testing::LogLine;
using testing::microphone;
using testing::range;
using testing::ScriptedDevice;
using testing::ScriptedHost;
using testing::speaker;
using Frames = SupportedConfigRange::Frames;
using enum SampleFormat;
namespace level = spdlog::level;

// Wraps a frame count in BufferSize::fixed, so expectations built here never match a configuration
// that leaves the buffer to the device. The inner braces hold the stream configuration, the outer
// ones add the sample format.
ChosenConfig fixed(SampleFormat format, std::uint16_t channels, std::uint32_t rate,
                   std::uint32_t frames) {
  return {{channels, rate, BufferSize::fixed(frames)}, format};
}

TEST(ChooseStreamConfig, ScoresRangesAsDocumented) {
  // The chosen rate is 48000 pulled into the range: 44100 to 48000 gives 48000, 8000 to 16000
  // gives 16000, 96000 to 192000 gives 96000. For the inverted range 50000 to 40000 the lower
  // bound has to be applied last, which gives 50000; std::clamp is undefined for such bounds.
  const struct {
    const char* what;
    // Order matters here: with equal scores the earlier range wins, so 44100 listed before 48000
    // is kept. One channel at 128 frames beats eight at 256, so channels decide only between equal
    // buffers.
    std::vector<SupportedConfigRange> ranges;
    // The buffer is the range's minimum raised to at least 96, even past the reported maximum: 32
    // to 64 still gives 96.
    ChosenConfig expected;
  } cases[] = {
      {"float beats integer",
       {range(I16, 2, 44100, 48000, Frames{128, 4096}),
        range(F32, 2, 44100, 48000, Frames{128, 4096})},
       fixed(F32, 2, 48000, 128)},
      {"equal scores keep the first",
       {range(F32, 2, 44100, 44100, Frames{128, 4096}),
        range(F32, 2, 48000, 48000, Frames{128, 4096})},
       fixed(F32, 2, 44100, 128)},
      {"no reported buffer is 256 frames",
       {range(F32, 1, 48000, 48000, std::nullopt)},
       fixed(F32, 1, 48000, 256)},
      {"buffers below 96 frames are raised",
       {range(F32, 1, 48000, 48000, Frames{32, 64})},
       fixed(F32, 1, 48000, 96)},
      {"low rate range at its maximum",
       {range(F32, 1, 8000, 16000, Frames{128, 4096})},
       fixed(F32, 1, 16000, 128)},
      {"high rate range at its minimum",
       {range(F32, 1, 96000, 192000, Frames{128, 4096})},
       fixed(F32, 1, 96000, 128)},
      {"fixed rate", {range(F32, 1, 44100, 44100, Frames{128, 4096})}, fixed(F32, 1, 44100, 128)},
      {"smaller buffer beats more channels",
       {range(F32, 8, 48000, 48000, Frames{256, 4096}),
        range(F32, 1, 48000, 48000, Frames{128, 4096})},
       fixed(F32, 1, 48000, 128)},
      {"more channels break a buffer tie",
       {range(F32, 1, 48000, 48000, Frames{128, 4096}),
        range(F32, 2, 48000, 48000, Frames{128, 4096})},
       fixed(F32, 2, 48000, 128)},
      {"the rate does not count",
       {range(F32, 2, 8000, 8000, Frames{128, 4096}),
        range(F32, 2, 48000, 48000, Frames{256, 4096})},
       fixed(F32, 2, 8000, 128)},
      {"a huge buffer loses its buffer score",
       {range(F32, 2, 48000, 48000, Frames{2000000, 4000000}),
        range(I16, 2, 48000, 48000, Frames{128, 4096})},
       fixed(I16, 2, 48000, 128)},
      {"an unusable best range is still chosen",
       {range(I16, 2, 48000, 48000, Frames{256, 4096}),
        range(I32, 2, 48000, 48000, Frames{128, 4096})},
       fixed(I32, 2, 48000, 128)},
      {"an inverted range does not crash",
       {range(F32, 1, 50000, 40000, std::nullopt)},
       fixed(F32, 1, 50000, 256)},
  };
  for (const auto& c : cases) {
    DeviceScript script = microphone("Mic");
    // Replaces just the ranges, so a row's result depends on nothing else that differs between
    // rows.
    script.input_ranges = c.ranges;
    const ScriptedDevice device(script);
    auto chosen = choose_stream_config(device, true, "Priority mic");
    // Has to be an ASSERT, because the next line dereferences the result. A row that fails here
    // also ends the rows after it.
    ASSERT_TRUE(chosen) << c.what;
    EXPECT_EQ(*chosen, c.expected) << c.what;
  }
}

TEST(ChooseStreamConfig, FallsBackToTheDefaultConfigurationAsIs) {
  DeviceScript script = speaker("Out");
  // An empty range list is not an error; it sends the choice on to the device's default
  // configuration.
  script.output_ranges.clear();
  script.default_output = DefaultConfig{2, 44100, I16};
  const ScriptedDevice device(script);
  // The default is taken over untouched: 44100 is not moved to 48000, I16 is kept and the buffer
  // stays the device's own instead of becoming 256 frames.
  EXPECT_EQ(choose_stream_config(device, false, "Output"),
            (ChosenConfig{{2, 44100, BufferSize::device_default()}, I16}));
}

TEST(ChooseStreamConfig, FailuresNameTheLabelAndStep) {
  DeviceScript broken = microphone("Mic");
  // A failed enumeration ends the choice with an error, whereas the empty list in the test above
  // leads to the default.
  broken.ranges_error = "no ranges";
  // The text is built from the caller's label, the step and the backend's own message, so the
  // label passed in decides how the log reads later.
  EXPECT_EQ(choose_stream_config(ScriptedDevice(broken), true, "Secondary mic").error(),
            "Secondary mic: enumerate no ranges");
  // A capture-only device asked for rendering has no ranges and no default for it.
  EXPECT_EQ(choose_stream_config(ScriptedDevice(microphone("Mic")), false, "Output").error(),
            "Output: default no output config");
}

// One run's shared objects, as the engine thread would create them.
struct Fixture : ::testing::Test {
  ScriptedHost host;
  // One status serves all three streams, so a test can check that opening one leaves the fields of
  // the others alone.
  std::shared_ptr<SharedStatus> status = std::make_shared<SharedStatus>();
  std::shared_ptr<SharedRing> priority_ring = std::make_shared<SharedRing>();
  std::shared_ptr<SharedRing> fallback_ring = std::make_shared<SharedRing>();
  std::shared_ptr<SharedMixerState> mixer = std::make_shared<SharedMixerState>();
  std::shared_ptr<LiveConfig> config = std::make_shared<LiveConfig>();
  // All three target helpers hand out this same flag. A test that must tell which stream raised it
  // has to give one of them a flag of its own.
  Flag reconnect = std::make_shared<std::atomic<bool>>(false);
  // Set by a test to end the run while streams are still open; the callbacks and later opens are
  // expected to respect it.
  Flag stop = std::make_shared<std::atomic<bool>>(false);
  LogCapture log{logging::kEngine};

  // The true marks the priority side, which decides whether priority_connected and priority_level
  // or their secondary counterparts are written.
  InputTargets priority_targets() {
    return {priority_ring, status, true, kPriorityLabel, reconnect, stop};
  }
  InputTargets secondary_targets() {
    return {fallback_ring, status, false, kSecondaryLabel, reconnect, stop};
  }
  // The output reads both rings, so it gets the same objects that the input targets fill; the
  // priority ring comes first.
  OutputTargets output_targets() {
    return {priority_ring, fallback_ring, mixer, config, status, reconnect, stop};
  }

  // Keeps only lines with the engine's target, in their order. The tests compare the whole vector,
  // so a line from another target would otherwise break an exact match.
  std::vector<LogLine> engine_lines() const {
    std::vector<LogLine> out;
    for (auto& l : log.lines()) {
      if (l.target == logging::kEngine) out.push_back(l);
    }
    return out;
  }
};

using OpenStream = Fixture;

TEST_F(OpenStream, InputConnectsClearsItsRingAndPublishes) {
  auto mic = host.add(microphone("Headset"));
  {
    // Leaves one stale sample behind, as a previous stream might. The block ends the lock before
    // the open, which has to work on the same ring.
    std::lock_guard lock(priority_ring->mutex);
    priority_ring->ring.push(0.25f);
  }
  // A non-zero level, so that the zero expected below proves a reset by the open and not just an
  // untouched start value.
  status->priority_level = 0.7f;
  StreamPtr stream = open_input_stream(host, "Headset", priority_targets());
  ASSERT_TRUE(stream);
  EXPECT_EQ(priority_ring->ring.count(), 0u);
  EXPECT_TRUE(status->priority_connected);
  EXPECT_FALSE(status->secondary_connected);
  EXPECT_EQ(status->priority_level, 0.0f);
  EXPECT_EQ(engine_lines(), (std::vector<LogLine>{{level::info, std::string(logging::kEngine),
                                                   "Priority mic: connected"}}));

  // Two samples with a mean of zero: the expected level of 0.5 shows that the sign does not cancel
  // out. Both samples reach the ring, one for each mono frame.
  const std::vector<float> block = {0.5f, -0.5f};
  ASSERT_TRUE(mic->feed_input(std::span<const float>(block)));
  EXPECT_EQ(priority_ring->ring.count(), 2u);
  EXPECT_FLOAT_EQ(status->priority_level, 0.5f);

  // The stream lives as long as this pointer. Dropping it must close the device's side, whose
  // record stays listed in streams() so that the close can be checked.
  stream.reset();
  EXPECT_TRUE(mic->streams().front()->closed());
}

TEST_F(OpenStream, InputOpensInTheChosenFormat) {
  DeviceScript script = microphone("Desk");
  // No reported buffer, so the configuration below must ask for 256 frames, and the single rate of
  // 44100 leaves nothing to choose.
  script.input_ranges = {range(U16, 2, 44100, 44100, std::nullopt)};
  auto mic = host.add(script);
  StreamPtr stream = open_input_stream(host, "Desk", secondary_targets());
  ASSERT_TRUE(stream);
  const auto record = mic->open_stream();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->format, U16);
  EXPECT_EQ(record->config, (StreamConfig{2, 44100, BufferSize::fixed(256)}));
  // 65535 is the top of the unsigned range and has to come out as full scale. Subtracting 32768
  // and dividing by 32768 would give about 0.99997, which is outside the four units in the last
  // place that EXPECT_FLOAT_EQ allows.
  const std::vector<std::uint16_t> block = {65535, 65535};
  ASSERT_TRUE(mic->feed_input(std::span<const std::uint16_t>(block)));
  EXPECT_FLOAT_EQ(status->secondary_level, 1.0f);
  EXPECT_TRUE(status->secondary_connected);
}

TEST_F(OpenStream, OutputConnectsAndSetsTheRate) {
  DeviceScript script = speaker("CABLE Input");
  // Without ranges the open runs on the device's default configuration, so the log line below
  // names the device's default size instead of a frame count.
  script.output_ranges.clear();
  script.default_output = DefaultConfig{2, 44100, I16};
  auto cable = host.add(script);
  // Non-zero beforehand, so the later zero shows that the open resets the output level.
  status->output_level = 0.3f;
  StreamPtr stream = open_output_stream(host, "CABLE Input", output_targets());
  ASSERT_TRUE(stream);
  EXPECT_TRUE(status->output_connected);
  EXPECT_EQ(status->sample_rate, 44100u);
  EXPECT_EQ(status->output_level, 0.0f);
  // The rate is published twice, as an integer in the status and as a float in the mixer's state;
  // both have to follow the opened stream.
  EXPECT_EQ(mixer->state.sample_rate, 44100.0f);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "Output: connected at 44100 Hz, 2 channels, buffer of the device's default size"}));
  EXPECT_EQ(engine_lines().front().level, level::info);

  // The signed 16-bit callback mixes the fallback ring.
  status->secondary_connected = true;
  {
    // No input stream is open in this test, so the flag and this sample stand in for a connected
    // secondary microphone.
    std::lock_guard lock(fallback_ring->mutex);
    fallback_ring->ring.push(0.5f);
  }
  auto block = cable->pull_output_i16(1);
  ASSERT_TRUE(block);
  // One frame on two channels, so the single ring sample appears twice. 0.5 times 32767 is
  // 16383.5, cut to 16383.
  EXPECT_EQ(*block, (std::vector<std::int16_t>{16383, 16383}));
}

TEST_F(OpenStream, OutputWritesAFixedBufferAsFixed) {
  DeviceScript script = speaker("CABLE Input");
  // The minimum of 32 is raised to 96 frames, and 96 / 48000 is the 2 ms in the log line.
  script.output_ranges = {range(F32, 2, 48000, 48000, Frames{32, 4096})};
  host.add(script);
  // The stream is a temporary that is gone after this statement; the check below needs nothing but
  // its log line.
  ASSERT_TRUE(open_output_stream(host, "CABLE Input", output_targets()));
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "Output: connected at 48000 Hz, 2 channels, buffer of 96 frames (2 ms)"}));
}

TEST_F(OpenStream, EveryFailureLogsOnceAndLeavesNoTrace) {
  DeviceScript no_ranges = microphone("No ranges");
  no_ranges.ranges_error = "backend";
  DeviceScript int32 = microphone("Int32");
  // The I32 range wins the choice, so choosing succeeds and the open then fails on the format. The
  // usable I16 range next to it is not tried instead.
  int32.input_ranges = {range(I32, 2, 48000, 48000, Frames{128, 4096}),
                        range(I16, 2, 48000, 48000, std::nullopt)};
  DeviceScript unbuildable = microphone("Unbuildable");
  unbuildable.build_error = "busy";
  DeviceScript unplayable = microphone("Unplayable");
  // This one fails latest: the stream is already built when play is refused, so it has to be
  // closed again. The end of the test checks that.
  unplayable.play_error = "refused";
  DeviceScript u16_out = speaker("U16 out");
  // U16 opens as an input in a test above but is refused for an output.
  u16_out.output_ranges = {range(U16, 2, 48000, 48000, Frames{128, 4096})};
  DeviceScript no_ranges_out = speaker("No ranges out");
  no_ranges_out.ranges_error = "backend";
  DeviceScript unbuildable_out = speaker("Unbuildable out");
  unbuildable_out.build_error = "busy";
  DeviceScript unplayable_out = speaker("Unplayable out");
  unplayable_out.play_error = "refused";
  for (const auto& s : {no_ranges, int32, unbuildable, unplayable, no_ranges_out, u16_out,
                        unbuildable_out, unplayable_out}) {
    host.add(s);
  }

  const struct {
    // "Gone" is never added to the host. A device that is not found logs at debug level, while the
    // failures of a found device log as warnings.
    const char* id;
    bool priority;  // else secondary; ignored for outputs
    bool output;
    // The target stays empty in the rows and is filled in by the loop, since it is the same for
    // all of them.
    LogLine line;
  } cases[] = {
      {"Gone",
       false,
       false,
       {level::debug, "", "Secondary mic: not available yet (Input device not found: Gone)"}},
      {"No ranges",
       true,
       false,
       {level::warn, "", "Priority mic: config failed (Priority mic: enumerate backend)"}},
      {"Int32",
       true,
       false,
       {level::warn, "",
        "Priority mic: open failed (Priority mic: unsupported sample format I32)"}},
      {"Unbuildable",
       false,
       false,
       {level::warn, "", "Secondary mic: open failed (Secondary mic stream: busy)"}},
      {"Unplayable", true, false, {level::warn, "", "Priority mic: play failed (refused)"}},
      {"Gone",
       true,
       true,
       {level::debug, "", "Output: not available yet (Output device not found: Gone)"}},
      {"No ranges out",
       true,
       true,
       {level::warn, "", "Output: config failed (Output: enumerate backend)"}},
      {"U16 out",
       true,
       true,
       {level::warn, "", "Output: open failed (Output: unsupported sample format U16)"}},
      {"Unbuildable out",
       true,
       true,
       {level::warn, "", "Output: open failed (Output stream: busy)"}},
      {"Unplayable out", true, true, {level::warn, "", "Output: play failed (refused)"}},
  };
  for (const auto& c : cases) {
    // Leaves just the current row's output, so the comparison below also proves that a failure
    // logs exactly one line.
    log.clear();
    {
      // One more sample before each row. A failed open must not clear the ring, so the ten rows
      // leave ten samples for the count after the loop.
      std::lock_guard lock(priority_ring->mutex);
      priority_ring->ring.push(1.0f);
    }
    StreamPtr stream =
        c.output
            ? open_output_stream(host, c.id, output_targets())
            : open_input_stream(host, c.id, c.priority ? priority_targets() : secondary_targets());
    EXPECT_FALSE(stream) << c.id;
    LogLine expected = c.line;
    expected.target = logging::kEngine;
    EXPECT_EQ(engine_lines(), std::vector<LogLine>{expected}) << c.id;
  }
  // After all the failures the status still equals a fresh one: no connected flag, level or rate
  // was written on the way.
  EXPECT_EQ(status->snapshot(false), EngineStatus{});
  EXPECT_EQ(priority_ring->ring.count(), 10u);
  // Still the rate the mixer started with, although several outputs failed only after their
  // configuration had been chosen.
  EXPECT_EQ(mixer->state.sample_rate, 48000.0f);
  // A stream that would not play was closed.
  for (const char* id : {"Unplayable", "Unplayable out"}) {
    // The two ids sit in different lists, so inputs and outputs are joined before the search by
    // name.
    auto devices = host.input_devices().value();
    auto outputs = host.output_devices().value();
    devices.insert(devices.end(), outputs.begin(), outputs.end());
    for (const auto& d : devices) {
      if (d->name().value() != id) continue;
      // The cast is valid because this host was filled with scripted devices only.
      const auto streams = std::static_pointer_cast<ScriptedDevice>(d)->streams();
      // Exactly one stream, so the refused play was not followed by a second attempt.
      ASSERT_EQ(streams.size(), 1u) << id;
      EXPECT_TRUE(streams.front()->closed()) << id;
    }
  }
}

TEST_F(OpenStream, StreamErrorsLogAndRaiseTheReconnectFlag) {
  auto mic = host.add(microphone("Headset"));
  auto cable = host.add(speaker("CABLE Input"));
  // Gives the output a flag of its own; with the shared one the checks below could not tell which
  // stream raised it.
  Flag output_reconnect = std::make_shared<std::atomic<bool>>(false);
  OutputTargets out = output_targets();
  out.reconnect = output_reconnect;
  StreamPtr input = open_input_stream(host, "Headset", priority_targets());
  StreamPtr output = open_output_stream(host, "CABLE Input", out);
  ASSERT_TRUE(input && output);
  // Drops the two "connected" lines, so the exact comparison below sees the errors alone.
  log.clear();

  ASSERT_TRUE(mic->raise_error("device unplugged"));
  EXPECT_TRUE(*reconnect);
  EXPECT_FALSE(*output_reconnect);
  ASSERT_TRUE(cable->raise_error("server lost"));
  EXPECT_TRUE(*output_reconnect);
  EXPECT_EQ(engine_lines(),
            (std::vector<LogLine>{{level::warn, std::string(logging::kEngine),
                                   "Priority mic stream error (will reconnect): device unplugged"},
                                  {level::warn, std::string(logging::kEngine),
                                   "Output stream error (will reconnect): server lost"}}));
  // The error callback raises the reconnect flag and logs, but leaves the connected flags as they
  // are.
  EXPECT_TRUE(status->priority_connected);
  EXPECT_TRUE(status->output_connected);
}

TEST_F(OpenStream, AStoppedRunPublishesNothingMore) {
  auto mic = host.add(microphone("Headset"));
  auto cable = host.add(speaker("CABLE Input"));
  StreamPtr input = open_input_stream(host, "Headset", priority_targets());
  StreamPtr output = open_output_stream(host, "CABLE Input", output_targets());
  ASSERT_TRUE(input && output);
  // Both streams are still open here: a backend may go on calling them after a run was told to
  // stop.
  stop->store(true);
  // Taken after the stop, so any difference later must come from the callbacks below.
  const EngineStatus before = status->snapshot(true);

  // Loud enough to change the level and fill the ring if the input callback still did its work.
  const std::vector<float> loud = {0.9f, 0.9f};
  EXPECT_TRUE(mic->feed_input(std::span<const float>(loud)));
  auto block = cable->pull_output(4);
  ASSERT_TRUE(block);
  // The output must still write its whole buffer, as silence: 4 frames of 2 channels are 8 zeros.
  EXPECT_EQ(*block, std::vector<float>(8, 0.0f));
  EXPECT_EQ(status->snapshot(true), before);
  EXPECT_EQ(priority_ring->ring.count(), 0u);

  // An open that completes after the stop is closed again and not published.
  status->secondary_connected = false;
  host.add(microphone("Desk"));
  log.clear();
  // The stop flag is still set, so a device that could be opened yields no stream. Unlike the
  // failures above, this leaves no log line.
  EXPECT_FALSE(open_input_stream(host, "Desk", secondary_targets()));
  EXPECT_FALSE(status->secondary_connected);
  EXPECT_TRUE(log.messages().empty());
}

}  // namespace
}  // namespace voxhaven::audio
