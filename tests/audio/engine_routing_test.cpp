// The routing engine end to end on each sound server: sound played into the sandbox's
// microphone feeds, routed by the engine, heard on "CABLE Output".
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "engine/devices.h"
#include "platform/pipewire/pipewire_host.h"
#include "platform/pulse/pulse_host.h"
#include "sandbox.h"
#include "signal_probe.h"

namespace voxhaven::audio {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::eventually;
using testing::sandbox;
using testing::Server;
using testing::SignalProbe;

constexpr double kDeskTone = 440.0;
constexpr double kHeadsetTone = 1000.0;

std::string tone_file(const std::string& name, double frequency, const std::string& seconds) {
  return testing::sound_file(
      name, {"sox", "-q", "-n", "-r", "48000", "-c", "1", "-b", "16", "{out}", "synth", seconds,
             "sine", std::to_string(static_cast<int>(frequency)), "vol", "0.3"});
}

// Listens to the cable's recording side through a device layer of its own (the
// engine's host runs its streams in one graph node on PipeWire, which must not feed
// itself).
class CableListener {
 public:
  explicit CableListener(Server server) : host_(testing::native_host(server, 480)) {
    auto devices = host_->input_devices();
    if (!devices) return;
    for (auto& d : *devices) {
      if (d->name() != "CABLE Output") continue;
      auto stream = d->build_input_stream(
          {2, 48000, BufferSize::fixed(480)}, SampleFormat::F32,
          [this](InputBlock block) { probe_.add(std::get<std::span<const float>>(block)); },
          [](const std::string&) {});
      if (stream && (*stream)->play()) stream_ = std::move(*stream);
    }
  }
  bool listening() const { return stream_ != nullptr; }
  // Over the last 200 ms: a lasting fault shows, a lone dropout under load does not
  // (the glitch benchmark counts those).
  double level() const { return testing::rms(probe_.recent(9600)); }
  double power(double frequency) const {
    return testing::tone_power(probe_.recent(2400), frequency, 48000);
  }
  // Which of the two microphone tones the cable carries, if either clearly.
  double dominant() const {
    double desk = power(kDeskTone), headset = power(kHeadsetTone);
    if (desk > 10 * headset && desk > 0.005) return kDeskTone;
    if (headset > 10 * desk && headset > 0.005) return kHeadsetTone;
    return 0.0;
  }

 private:
  std::shared_ptr<Host> host_;
  SignalProbe probe_{2, 9600};
  std::unique_ptr<Stream> stream_;
};

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Capture streams open on the server: its recording streams on PulseAudio, the capture
// ports of the hosts' graph nodes on PipeWire (one per channel).
std::size_t capture_streams(Server server) {
  if (server == Server::PipeWire)
    return count_of(testing::run_program({"pw-cli", "ls", "Port"}), "port.name = \"vx_in_");
  return count_of(testing::run_program({"pactl", "list", "short", "source-outputs"}), "\n");
}

class EngineRoutingTest : public ::testing::TestWithParam<Server> {
 protected:
  EngineRoutingTest() { testing::use_sandbox(GetParam()); }
  void SetUp() override {
    EngineConfig config;
    config.priority_input_id = "Headset Microphone";
    config.secondary_input_id = "Desk Microphone";
    config.output_id = "CABLE Input";
    engine.config()->replace(config);
  }
  void TearDown() override {
    {
      std::lock_guard lock(engine.control_lock());
      engine.stop();
    }
  }

  void start_with_desk_tone() {
    desk = sandbox().play_loop("feed_desk", tone_file("desk.wav", kDeskTone, "2"));
    auto started = engine.start();
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(eventually([&] { return all_connected(); }));
  }
  bool all_connected() const {
    auto s = engine.status();
    return s.priority_connected && s.secondary_connected && s.output_connected && !s.warning;
  }

  // 10 ms blocks (on PipeWire the graph's 256-frame quantum below them): what is
  // tested here does not depend on the block size, and the routing must hold up under
  // sanitizers and a busy machine (latency is benchmarked).
  std::shared_ptr<Host> host = testing::native_host(GetParam(), 480);
  Engine engine{host};
  ChildProcess desk;
};

INSTANTIATE_TEST_SUITE_P(Servers, EngineRoutingTest,
                         ::testing::Values(Server::PulseAudio, Server::PipeWire),
                         testing::ServerName());

TEST_P(EngineRoutingTest, ListsTheSandboxDevicesInTheirOrders) {
  auto outputs = list_output_devices(*host);
  ASSERT_TRUE(outputs) << outputs.error();
  ASSERT_GE(outputs->size(), 2u);
  EXPECT_EQ((*outputs)[0].name, "CABLE Input");
  EXPECT_TRUE((*outputs)[0].is_virtual);
  EXPECT_EQ((*outputs)[1].name, "Speakers");
  EXPECT_TRUE((*outputs)[1].is_default);
  EXPECT_EQ((*outputs)[0].sample_rate, 48000u);
  EXPECT_EQ((*outputs)[0].max_channels, 2);

  auto inputs = list_input_devices(*host);
  ASSERT_TRUE(inputs) << inputs.error();
  ASSERT_FALSE(inputs->empty());
  EXPECT_EQ((*inputs)[0].name, "Desk Microphone");
  EXPECT_TRUE((*inputs)[0].is_default);

  auto by_default = find_input_device(*host, "default");
  ASSERT_TRUE(by_default);
  EXPECT_EQ((*by_default)->name(), "Desk Microphone");
  auto by_name = find_output_device(*host, "CABLE Input");
  ASSERT_TRUE(by_name);
  EXPECT_TRUE((*by_name)->is_output());
  auto missing = find_input_device(*host, "Default");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Input device not found: Default");
}

TEST_P(EngineRoutingTest, FallbackPassesThroughAtItsLevel) {
  CableListener cable(GetParam());
  ASSERT_TRUE(cable.listening());
  start_with_desk_tone();
  EXPECT_TRUE(eventually([&] { return cable.dominant() == kDeskTone; }));
  // A 0.3 sine: RMS 0.212 on both channels, unchanged at unity gain. The lower bound
  // leaves room for dropouts on a loaded machine (the glitch benchmark counts those);
  // a wrong gain, a lost channel or a wrong rate lands far outside it.
  const double expected = 0.3 / std::sqrt(2.0);
  auto near_expected = [&] {
    double level = cable.level();
    return level > 0.75 * expected && level < 1.1 * expected;
  };
  EXPECT_TRUE(eventually(near_expected)) << cable.level();
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(near_expected()) << cable.level();
  }
  auto status = engine.status();
  EXPECT_TRUE(status.running);
  EXPECT_EQ(status.active_source, ActiveSource::Secondary);
  EXPECT_FALSE(status.priority_gate);
  EXPECT_EQ(status.sample_rate, 48000u);
  EXPECT_TRUE(eventually([&] { return engine.status().secondary_level > 0.05f; }));
}

// Different tones on the two microphones: the cable switches to the headset's tone
// while it sounds, and back to the desk's once the hold has passed.
TEST_P(EngineRoutingTest, PriorityTakesOverWhileItSoundsThenReleases) {
  CableListener cable(GetParam());
  start_with_desk_tone();
  ASSERT_TRUE(eventually([&] { return cable.dominant() == kDeskTone; }));

  auto burst = sandbox().play_once("feed_headset", tone_file("headset.wav", kHeadsetTone, "1"));
  EXPECT_TRUE(eventually([&] { return cable.dominant() == kHeadsetTone; }));
  auto during = engine.status();
  EXPECT_TRUE(during.priority_gate);
  EXPECT_EQ(during.active_source, ActiveSource::Priority);

  EXPECT_TRUE(eventually([&] { return cable.dominant() == kDeskTone; }));
  auto after = engine.status();
  EXPECT_FALSE(after.priority_gate);
  EXPECT_EQ(after.active_source, ActiveSource::Secondary);
}

TEST_P(EngineRoutingTest, SpeechOnTheHeadsetOpensTheGate) {
  auto speech = testing::sound_file(
      "speech.wav", {"espeak-ng", "-w", "{out}", "Testing the headset microphone, one two three."});
  start_with_desk_tone();
  auto voice = sandbox().play_once("feed_headset", speech);
  EXPECT_TRUE(eventually([&] {
    auto s = engine.status();
    return s.priority_gate && s.active_source == ActiveSource::Priority;
  }));
  EXPECT_TRUE(eventually([&] { return !engine.status().priority_gate; }, 8000ms));
}

TEST_P(EngineRoutingTest, LostMicrophoneReconnectsAndFallbackKeepsFlowing) {
  CableListener cable(GetParam());
  start_with_desk_tone();
  sandbox().remove("headset_mic");
  EXPECT_TRUE(eventually([&] {
    return engine.status().warning == "Priority mic disconnected — waiting to reconnect";
  }));
  auto status = engine.status();
  EXPECT_TRUE(status.running);
  EXPECT_FALSE(status.priority_connected);
  EXPECT_TRUE(eventually([&] { return cable.dominant() == kDeskTone; }));

  sandbox().restore("headset_mic");
  auto restored = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] { return all_connected(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - restored, 1500ms);
}

TEST_P(EngineRoutingTest, LostCableReconnects) {
  start_with_desk_tone();
  sandbox().remove("cable");
  EXPECT_TRUE(eventually([&] {
    return engine.status().warning == "Virtual output disconnected — waiting to reconnect";
  }));
  EXPECT_TRUE(engine.status().running);
  EXPECT_FALSE(engine.status().output_connected);

  sandbox().restore("cable");
  auto restored = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] { return all_connected(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - restored, 1500ms);
  CableListener cable(GetParam());
  EXPECT_TRUE(eventually([&] { return cable.dominant() == kDeskTone; }));
}

TEST_P(EngineRoutingTest, SurvivesTheServerDyingAndReconnectsWhenItReturns) {
  start_with_desk_tone();
  desk.stop();
  sandbox().kill_server();
  EXPECT_TRUE(eventually([&] {
    return engine.status().warning ==
           "Priority mic disconnected — waiting to reconnect · Fallback mic disconnected — "
           "waiting to reconnect · Virtual output disconnected — waiting to reconnect";
  }));
  EXPECT_TRUE(engine.status().running);

  sandbox().restart_server();
  EXPECT_TRUE(eventually([&] { return all_connected(); }));
  desk = sandbox().play_loop("feed_desk", tone_file("desk.wav", kDeskTone, "2"));
  CableListener cable(GetParam());
  EXPECT_TRUE(eventually([&] { return cable.dominant() == kDeskTone; }));
}

TEST_P(EngineRoutingTest, BadSelectionIsRefusedWithTheJoinedMessages) {
  EngineConfig config;
  config.priority_input_id = "Desk Microphone";
  config.secondary_input_id = "Desk Microphone";
  config.output_id = "Speakers";
  engine.config()->replace(config);
  auto streams = capture_streams(GetParam());
  auto started = engine.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(),
            "Priority and secondary mics must be different devices; Virtual Output must be a "
            "virtual cable (e.g. CABLE Input), not speakers; Virtual Output looks like "
            "speakers/headphones — choose CABLE Input instead");
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(engine.status().running);
  EXPECT_EQ(capture_streams(GetParam()), streams);
}

// The device listing itself fails: the selection is not what is wrong.
TEST_P(EngineRoutingTest, StartWithTheSoundServerDownSaysSo) {
  sandbox().kill_server();
  const auto started = engine.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(),
            "Audio server unavailable: Failed to enumerate input devices: Connection refused");
  EXPECT_FALSE(engine.status().running);
  sandbox().restart_server();
  EXPECT_TRUE(engine.start());
}

TEST_P(EngineRoutingTest, StartWhileRunningChangesNothing) {
  start_with_desk_tone();
  auto before = capture_streams(GetParam());
  ASSERT_TRUE(engine.start());
  std::this_thread::sleep_for(600ms);  // a second thread would have opened its streams
  EXPECT_EQ(capture_streams(GetParam()), before);
  EXPECT_TRUE(all_connected());
}

// Stop parks the running thread; the next start joins it and routes again, with the
// same streams as before and none left over.
TEST_P(EngineRoutingTest, StopThenStartJoinsTheRetiredThread) {
  CableListener cable(GetParam());
  start_with_desk_tone();
  auto streams = capture_streams(GetParam());
  {
    std::lock_guard lock(engine.control_lock());
    engine.stop();
  }
  EXPECT_FALSE(engine.status().running);
  ASSERT_TRUE(engine.start());
  EXPECT_TRUE(engine.status().running);
  EXPECT_TRUE(eventually([&] { return all_connected(); }));
  EXPECT_EQ(capture_streams(GetParam()), streams);
  EXPECT_TRUE(eventually([&] { return cable.dominant() == kDeskTone; }));
}

// Each host keeps the engine's rings in step with the output: on PipeWire every graph
// cycle hands over the captured blocks just before the render, on PulseAudio the capture
// streams hand over one render block's worth just before each render request. So steady
// routing never trims a sample, and on PipeWire never pads a block either, however late
// a busy machine runs a cycle (a PulseAudio render underrun asks for more than was
// captured and pads). Counted over three seconds of output frames, with each host's
// default blocks.
class SteadyRoutingTest : public ::testing::TestWithParam<Server> {
 protected:
  SteadyRoutingTest() { testing::use_sandbox(GetParam()); }
  std::shared_ptr<Host> host = GetParam() == Server::PipeWire
                                   ? make_pipewire_host()
                                   : std::shared_ptr<Host>(make_pulse_host());
};

INSTANTIATE_TEST_SUITE_P(Servers, SteadyRoutingTest,
                         ::testing::Values(Server::PulseAudio, Server::PipeWire),
                         testing::ServerName());

TEST_P(SteadyRoutingTest, RingsStayInStepWithTheOutput) {
  Engine engine{host};
  EngineConfig config;
  config.priority_input_id = "Headset Microphone";
  config.secondary_input_id = "Desk Microphone";
  config.output_id = "CABLE Input";
  engine.config()->replace(config);
  auto desk = sandbox().play_loop("feed_desk", tone_file("desk.wav", kDeskTone, "2"));
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(eventually([&] {
    auto s = engine.status();
    return s.priority_connected && s.secondary_connected && s.output_connected;
  }));
  auto frames_after = [&](std::uint64_t start, std::uint64_t frames) {
    return eventually([&] { return engine.status().frames_processed >= start + frames; });
  };
  ASSERT_TRUE(frames_after(engine.status().frames_processed, 48000));  // settled
  const auto before = engine.glitch_counts();
  ASSERT_TRUE(frames_after(engine.status().frames_processed, 3 * 48000));
  const auto after = engine.glitch_counts();
  EXPECT_EQ(after.trimmed_frames - before.trimmed_frames, 0u);
  if (GetParam() == Server::PipeWire) {
    EXPECT_EQ(after.padded_blocks - before.padded_blocks, 0u);
  }
  EXPECT_TRUE(engine.status().secondary_level > 0.05f);  // the desk tone was routed
  std::lock_guard lock(engine.control_lock());
  engine.stop();
}

}  // namespace
}  // namespace voxhaven::audio
