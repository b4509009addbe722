// The WASAPI device layer and the engine on it, under Wine with the audio sandbox:
// Wine's PulseAudio driver shows the sandbox's devices as WASAPI endpoints.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "../audio/signal_probe.h"
#include "engine/devices.h"
#include "engine/engine.h"
#include "platform/windows/wasapi_host.h"
#include "wine_support.h"

namespace voxhaven::audio {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FeedPlayer;
using testing::host_request;
using testing::SignalProbe;

// Sine wave in hertz that is fed to the desk microphone. The listener measures power at this same
// frequency, so desk sound can be told apart from whatever else is on the cable.
constexpr double kDeskTone = 440.0;

// Listens to the cable's recording side through the device layer.
class CableListener {
 public:
  // Any failure on the way (no such device, stream not built, play refused) leaves stream_ null,
  // which listening() reports. The block callback captures this, so the object has to stay where
  // it was constructed while the stream lives.
  explicit CableListener(Host& host) {
    auto device = find_input_device(host, "CABLE Output");
    if (!device) return;
    auto stream = (*device)->build_input_stream(
        {2, 48000, BufferSize::fixed(480)}, SampleFormat::F32,
        [this](InputBlock block) { probe_.add(std::get<std::span<const float>>(block)); },
        [](const std::string&) {});
    if (stream && (*stream)->play()) stream_ = std::move(*stream);
  }
  bool listening() const { return stream_ != nullptr; }
  double level() const { return testing::rms(probe_.recent(9600)); }
  double desk_power() const { return testing::tone_power(probe_.recent(4800), kDeskTone, 48000); }

 private:
  SignalProbe probe_{2, 9600};
  // Declared after probe_ so that it is destroyed first: the callback writes into probe_, which
  // must outlive the stream.
  std::unique_ptr<Stream> stream_;
};

bool contains(const std::vector<DeviceInfo>& list, const std::string& name) {
  return std::any_of(list.begin(), list.end(), [&](const DeviceInfo& d) { return d.name == name; });
}

TEST(WasapiDevicesTest, ListsTheSandboxMicrophonesAndCable) {
  auto host = platform::make_wasapi_host();
  auto inputs = list_input_devices(*host);
  ASSERT_TRUE(inputs) << inputs.error();
  EXPECT_TRUE(contains(*inputs, "Headset Microphone"));
  EXPECT_TRUE(contains(*inputs, "Desk Microphone"));
  EXPECT_TRUE(contains(*inputs, "CABLE Output"));

  auto outputs = list_output_devices(*host);
  ASSERT_TRUE(outputs) << outputs.error();
  ASSERT_FALSE(outputs->empty());
  // The virtual cable leads the output list, read with its mix format.
  EXPECT_EQ(outputs->front().name, "CABLE Input");
  EXPECT_TRUE(outputs->front().is_virtual);
  EXPECT_EQ(outputs->front().max_channels, 2);
  EXPECT_EQ(outputs->front().sample_rate, 48000u);
  EXPECT_TRUE(contains(*outputs, "Speakers"));
  EXPECT_EQ(std::count_if(outputs->begin(), outputs->end(), [](auto& d) { return d.is_default; }),
            1);

  auto mic = find_input_device(*host, "Desk Microphone");
  ASSERT_TRUE(mic) << mic.error();
  EXPECT_TRUE((*mic)->is_input());
  auto ranges = (*mic)->supported_input_configs();
  ASSERT_TRUE(ranges) << ranges.error();
  ASSERT_FALSE(ranges->empty());
  EXPECT_EQ(ranges->front().format, SampleFormat::F32);
  // An input endpoint has to refuse an output configuration rather than invent one.
  EXPECT_FALSE((*mic)->default_output_config());
  // The name exists, but only on the input side, so the output search must miss it and report
  // exactly this text.
  EXPECT_EQ(find_output_device(*host, "Desk Microphone").error(),
            "Output device not found: Desk Microphone");
}

// GoogleTest builds a new fixture for each test, so no engine, host or feed carries over from one
// test to the next.
class WasapiRoutingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineConfig config;
    config.priority_input_id = "Headset Microphone";
    config.secondary_input_id = "Desk Microphone";
    config.output_id = "CABLE Input";
    engine.config()->replace(config);
  }
  // Runs after the test body's own listener and voice player are gone but while the fixture's
  // members still exist. The control lock is held across stop().
  void TearDown() override {
    std::lock_guard lock(engine.control_lock());
    engine.stop();
  }
  // Returns once all three endpoints report connected, so the tests measure routing and not
  // start-up.
  void start_with_desk_tone() {
    // One second of 440 Hz holds 440 whole cycles, so the looped samples join without a jump that
    // would spread energy to other frequencies.
    desk =
        std::make_unique<FeedPlayer>(*host, "Desk Feed", testing::sine(kDeskTone, 1.0, 0.3f), true);
    ASSERT_TRUE(desk->playing());
    auto started = engine.start();
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(eventually([&] {
      auto s = engine.status();
      return s.priority_connected && s.secondary_connected && s.output_connected;
    }));
  }

  std::shared_ptr<Host> host = platform::make_wasapi_host();
  Engine engine{host};
  std::unique_ptr<FeedPlayer> desk;
};

TEST_F(WasapiRoutingTest, DeskToneReachesTheCableThenHeadsetSpeechTakesOver) {
  CableListener cable(*host);
  ASSERT_TRUE(cable.listening());
  start_with_desk_tone();
  // A 0.3 sine passes at unity gain: RMS 0.212 on the cable.
  const double expected = 0.3 / std::sqrt(2.0);
  // With expected at about 0.212, the level must settle between roughly 0.148 and 0.244. Polling
  // gives the stream time to fill the probe.
  EXPECT_TRUE(eventually([&] {
    return cable.level() > 0.7 * expected && cable.level() < 1.15 * expected;
  })) << cable.level();
  EXPECT_TRUE(eventually([&] { return cable.desk_power() > 0.01; })) << cable.desk_power();
  EXPECT_EQ(engine.status().active_source, ActiveSource::Secondary);
  EXPECT_EQ(engine.status().sample_rate, 48000u);

  // The baseline has to be read before the headset starts, because the later check is relative to
  // it: a reading of 0.02 would have to drop below 0.001.
  const double desk_alone = cable.desk_power();
  FeedPlayer voice(*host, "Headset Feed", testing::speech(), false);
  ASSERT_TRUE(voice.playing());
  EXPECT_TRUE(eventually([&] {
    auto s = engine.status();
    return s.priority_gate && s.active_source == ActiveSource::Priority;
  }));
  // While the headset speaks, the desk's tone is crossfaded out of the cable.
  EXPECT_TRUE(eventually([&] {
    // Both conditions are tested in the same poll, so a quiet desk counts only while the headset
    // is still the active source.
    return engine.status().active_source == ActiveSource::Priority &&
           cable.desk_power() < desk_alone / 20;
  })) << cable.desk_power()
      << " against " << desk_alone;
  // The speech is not looped, so once it runs out the engine must hand the cable back to the desk
  // by itself.
  EXPECT_TRUE(
      eventually([&] { return engine.status().active_source == ActiveSource::Secondary; }, 10s));
}

TEST_F(WasapiRoutingTest, UnloadedMicrophoneReconnectsWhenItReturns) {
  CableListener cable(*host);
  start_with_desk_tone();
  ASSERT_TRUE(eventually([&] { return cable.desk_power() > 0.01; }));

  ASSERT_TRUE(host_request("remove desk_mic"));
  // Waiting for the loss first matters: otherwise the flag left from before the removal could
  // satisfy the reconnect check below.
  EXPECT_TRUE(eventually([&] { return !engine.status().secondary_connected; }, 6s));
  // Losing one microphone must not stop the engine.
  EXPECT_TRUE(engine.status().running);

  ASSERT_TRUE(host_request("restore desk_mic"));
  EXPECT_TRUE(eventually([&] { return engine.status().secondary_connected; }, 8s));
  // The status flag alone does not show that sound flows again, so the tone is measured as well.
  EXPECT_TRUE(eventually([&] { return cable.desk_power() > 0.01; }));
}

}  // namespace
}  // namespace voxhaven::audio
