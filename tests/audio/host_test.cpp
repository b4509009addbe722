// The device layers against real (private) sound servers: the PulseAudio host on
// PulseAudio and the native PipeWire host on PipeWire must behave alike.
#include "engine/host.h"
#include "platform/pipewire/filter_graph.h"
#include "program/host_choice.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <mutex>
#include <numbers>
#include <thread>

#include "sandbox.h"
#include "signal_probe.h"

namespace voxhaven::audio {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::sandbox;
using testing::Server;
using testing::SignalProbe;

std::vector<std::string> names(const std::vector<DevicePtr>& devices) {
  std::vector<std::string> out;
  for (auto& d : devices) out.push_back(d->name().value_or("?"));
  return out;
}

DevicePtr find(Host& host, bool input, const std::string& name) {
  auto devices = input ? host.input_devices() : host.output_devices();
  if (!devices) return nullptr;
  for (auto& d : *devices)
    if (d->name() == name) return d;
  return nullptr;
}

// Collects what a stream reports to its error callback.
struct Errors {
  void operator()(const std::string& e) {
    std::lock_guard lock(mutex);
    texts.push_back(e);
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return texts.size();
  }
  std::mutex mutex;
  std::vector<std::string> texts;
};

// A sine played through the layer's own render stream, in large blocks so that a busy
// machine does not break it up.
std::unique_ptr<Stream> play_tone(Device& device, double frequency, float amplitude) {
  auto phase = std::make_shared<double>(0.0);
  auto stream = device.build_output_stream(
      {1, 48000, BufferSize::fixed(2400)}, SampleFormat::F32,
      [phase, frequency, amplitude](OutputBlock block) {
        for (float& x : std::get<std::span<float>>(block)) {
          x = amplitude * static_cast<float>(std::sin(*phase));
          *phase += 2.0 * std::numbers::pi * frequency / 48000.0;
        }
      },
      [](const std::string&) {});
  if (!stream || !(*stream)->play()) return nullptr;
  return std::move(*stream);
}

class HostTest : public ::testing::TestWithParam<Server> {
 protected:
  HostTest() { testing::use_sandbox(GetParam()); }
  bool on_pipewire() const { return GetParam() == Server::PipeWire; }
  // Another client of the same server, e.g. to play what `host` records: one host's
  // streams run in one graph node on PipeWire, which must not feed itself.
  std::shared_ptr<Host> other_host() const { return testing::native_host(GetParam(), 120); }

  std::shared_ptr<Host> host = testing::native_host(GetParam(), 120);
};

INSTANTIATE_TEST_SUITE_P(Servers, HostTest, ::testing::Values(Server::PulseAudio, Server::PipeWire),
                         testing::ServerName());

TEST_P(HostTest, ListsEndpointsInServerOrderByDescription) {
  auto inputs = host->input_devices();
  auto outputs = host->output_devices();
  ASSERT_TRUE(inputs) << inputs.error();
  ASSERT_TRUE(outputs) << outputs.error();
  // pipewire-pulse cannot rename a monitor: there "CABLE Output" is a remapped source.
  EXPECT_EQ(
      names(*inputs),
      on_pipewire()
          ? (std::vector<std::string>{"Monitor of Headset Feed", "Monitor of Desk Feed",
                                      "Monitor of CABLE Input", "Monitor of Speakers",
                                      "Headset Microphone", "Desk Microphone", "CABLE Output"})
          : (std::vector<std::string>{"Monitor of Headset Feed", "Monitor of Desk Feed",
                                      "CABLE Output", "Monitor of Speakers", "Headset Microphone",
                                      "Desk Microphone"}));
  EXPECT_EQ(names(*outputs),
            (std::vector<std::string>{"Headset Feed", "Desk Feed", "CABLE Input", "Speakers"}));
  for (auto& d : *inputs) EXPECT_TRUE(d->is_input() && !d->is_output());
  for (auto& d : *outputs) EXPECT_TRUE(d->is_output() && !d->is_input());
}

TEST_P(HostTest, TheProgramChoosesTheServersOwnHost) {
  EXPECT_EQ(detect_sound_server(), on_pipewire() ? SoundServer::PipeWire : SoundServer::PulseAudio);
}

TEST_P(HostTest, DefaultsFollowTheServer) {
  auto input = host->default_input_device();
  auto output = host->default_output_device();
  ASSERT_TRUE(input && output);
  EXPECT_EQ(input->name(), "Desk Microphone");
  EXPECT_EQ(output->name(), "Speakers");
  ASSERT_EQ(sandbox().pactl({"set-default-sink", "cable"}), 0);
  EXPECT_EQ(host->default_output_device()->name(), "CABLE Input");
  sandbox().pactl({"set-default-sink", "speakers"});
}

TEST_P(HostTest, ConfigurationsPerDirection) {
  struct Case {
    std::string name;
    bool input;
    std::uint16_t channels;
    std::vector<SampleFormat> formats;
  };
  for (const auto& c : std::vector<Case>{
           {"Headset Microphone",
            true,
            1,
            {SampleFormat::F32, SampleFormat::I16, SampleFormat::U16}},
           {"CABLE Output", true, 2, {SampleFormat::F32, SampleFormat::I16, SampleFormat::U16}},
           {"CABLE Input", false, 2, {SampleFormat::F32, SampleFormat::I16}}}) {
    SCOPED_TRACE(c.name);
    auto device = find(*host, c.input, c.name);
    ASSERT_TRUE(device);
    auto def = c.input ? device->default_input_config() : device->default_output_config();
    ASSERT_TRUE(def);
    EXPECT_EQ(*def, (DefaultConfig{c.channels, 48000, SampleFormat::F32}));
    auto other = c.input ? device->default_output_config() : device->default_input_config();
    EXPECT_FALSE(other);
    auto ranges = c.input ? device->supported_input_configs() : device->supported_output_configs();
    ASSERT_TRUE(ranges);
    std::vector<SampleFormat> formats;
    for (auto& r : *ranges) {
      formats.push_back(r.format);
      EXPECT_EQ(r.channels, c.channels);
      EXPECT_LE(r.min_sample_rate, 48000u);
      EXPECT_GE(r.max_sample_rate, 48000u);
      ASSERT_TRUE(r.buffer_size);
      EXPECT_GE(r.buffer_size->min, 96u);
      EXPECT_LE(r.buffer_size->min, 480u);  // at most 10 ms
    }
    EXPECT_EQ(formats, c.formats);
    auto none = c.input ? device->supported_output_configs() : device->supported_input_configs();
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
  }
}

// Clients of the server that call themselves the program.
std::size_t program_clients(Server server) {
  std::string listed = server == Server::PipeWire
                           ? testing::run_program({"pw-cli", "ls", "Client"})
                           : testing::run_program({"pactl", "list", "clients"});
  std::size_t n = 0;
  const std::string key = "application.name = \"Quellora Voxhaven\"";
  for (auto at = listed.find(key); at != std::string::npos; at = listed.find(key, at + 1)) ++n;
  return n;
}

// Every stream of one host rides on one connection: one client of the server, gone
// with the last stream.
TEST_P(HostTest, StreamsOfOneHostShareOneConnection) {
  auto mic = find(*host, true, "Desk Microphone");
  auto headset = find(*host, true, "Headset Microphone");
  auto cable = find(*host, false, "CABLE Input");
  ASSERT_TRUE(mic && headset && cable);
  std::vector<std::unique_ptr<Stream>> streams;
  for (auto* device : {mic.get(), headset.get()}) {
    auto stream = device->build_input_stream(
        {1, 48000, BufferSize::fixed(240)}, SampleFormat::F32, [](InputBlock) {},
        [](const std::string&) {});
    ASSERT_TRUE(stream) << stream.error();
    streams.push_back(std::move(*stream));
  }
  auto render = cable->build_output_stream(
      {2, 48000, BufferSize::fixed(240)}, SampleFormat::F32, [](OutputBlock) {},
      [](const std::string&) {});
  ASSERT_TRUE(render) << render.error();
  streams.push_back(std::move(*render));
  for (auto& s : streams) ASSERT_TRUE(s->play());
  EXPECT_EQ(program_clients(GetParam()), 1u);
  streams.pop_back();
  EXPECT_EQ(program_clients(GetParam()), 1u);
  streams.clear();
  EXPECT_TRUE(eventually([&] { return program_clients(GetParam()) == 0; }));
}

TEST_P(HostTest, RefusesFormatsTheDirectionCannotCarry) {
  auto cable = find(*host, false, "CABLE Input");
  ASSERT_TRUE(cable);
  auto stream = cable->build_output_stream(
      {2, 48000, BufferSize::fixed(240)}, SampleFormat::U16, [](OutputBlock) {},
      [](const std::string&) {});
  EXPECT_FALSE(stream);
  auto mic = find(*host, true, "Desk Microphone");
  ASSERT_TRUE(mic);
  EXPECT_FALSE(mic->build_input_stream(
      {1, 48000, BufferSize::fixed(240)}, SampleFormat::I32, [](InputBlock) {},
      [](const std::string&) {}));
}

// A 1 kHz tone played into the desk feed arrives at the desk microphone in every
// capture format, at its level.
TEST_P(HostTest, CaptureDeliversRealAudioInEachFormat) {
  auto player = other_host();
  auto feed = find(*player, false, "Desk Feed");
  auto mic = find(*host, true, "Desk Microphone");
  ASSERT_TRUE(feed && mic);
  auto tone = play_tone(*feed, 1000.0, 0.5f);
  ASSERT_TRUE(tone);
  for (auto format : {SampleFormat::F32, SampleFormat::I16, SampleFormat::U16}) {
    SCOPED_TRACE(std::string(sample_format_name(format)));
    SignalProbe probe(1);
    Errors errors;
    auto stream = mic->build_input_stream(
        {1, 48000, BufferSize::fixed(240)}, format,
        [&probe](InputBlock block) { std::visit([&](auto s) { probe.add(s); }, block); },
        std::ref(errors));
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE((*stream)->play());
    ASSERT_TRUE(eventually(
        [&] { return testing::tone_power(probe.recent(4800), 1000, 48000) > 0.1; }, 5000ms));
    // Full level (a dropout on a loaded machine may take a little off it), one tone.
    const double expected = 0.5 / std::sqrt(2.0);
    EXPECT_TRUE(eventually([&] {
      double level = testing::rms(probe.recent(4800));
      return level > 0.75 * expected && level < 1.05 * expected;
    })) << testing::rms(probe.recent(4800));
    // The tone, not something near it (a wrong rate or sample format moves it).
    auto recent = probe.recent(4800);
    EXPECT_LT(testing::tone_power(recent, 700, 48000),
              0.1 * testing::tone_power(recent, 1000, 48000));
    EXPECT_EQ(errors.count(), 0u);
  }
}

// A stereo stream on a mono microphone: the layer spreads the channel. PulseAudio also
// converts any rate; a PipeWire graph runs at one rate, the only one its devices offer.
TEST_P(HostTest, OpensAnyChannelCountAndTheRatesItOffers) {
  auto mic = find(*host, true, "Headset Microphone");
  ASSERT_TRUE(mic);
  const std::uint32_t rate = on_pipewire() ? 48000 : 44100;
  std::atomic<std::uint64_t> samples{0};
  auto stream = mic->build_input_stream(
      {2, rate, BufferSize::device_default()}, SampleFormat::F32,
      [&](InputBlock block) { samples += std::get<std::span<const float>>(block).size(); },
      [](const std::string&) {});
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->play());
  EXPECT_TRUE(eventually([&] { return samples >= 2 * rate / 10; }));
  EXPECT_EQ(samples % 2, 0u);
  if (on_pipewire()) {
    auto other_rate = mic->build_input_stream(
        {1, 44100, BufferSize::device_default()}, SampleFormat::F32, [](InputBlock) {},
        [](const std::string&) {});
    ASSERT_FALSE(other_rate);
    EXPECT_EQ(other_rate.error(), "Audio stream: 44100 Hz is not the graph's rate (48000 Hz)");
  }
}

TEST_P(HostTest, OpeningAVanishedDeviceFailsWithoutHanging) {
  auto mic = find(*host, true, "Desk Microphone");
  ASSERT_TRUE(mic);
  sandbox().remove("desk_mic");
  auto stream = mic->build_input_stream(
      {1, 48000, BufferSize::fixed(240)}, SampleFormat::F32, [](InputBlock) {},
      [](const std::string&) {});
  sandbox().restore("desk_mic");
  ASSERT_FALSE(stream);
  const std::string expected =
      on_pipewire() ? "Audio device not found: Desk Microphone" : "No such entity";
  EXPECT_NE(stream.error().find(expected), std::string::npos) << stream.error();
}

// Unplugging the device under a running stream ends in one error callback; releasing
// the stream afterwards is clean and silences every callback.
TEST_P(HostTest, RemovedDeviceReportsOneErrorAndReleasesCleanly) {
  struct Case {
    std::string device_module;
    std::string device_name;
    bool input;
  };
  for (const auto& c :
       std::vector<Case>{{"desk_mic", "Desk Microphone", true}, {"cable", "CABLE Input", false}}) {
    SCOPED_TRACE(c.device_name);
    auto device = find(*host, c.input, c.device_name);
    ASSERT_TRUE(device);
    std::atomic<int> blocks{0};
    Errors errors;
    auto stream = c.input ? device->build_input_stream(
                                {1, 48000, BufferSize::fixed(240)}, SampleFormat::F32,
                                [&](InputBlock) { ++blocks; }, std::ref(errors))
                          : device->build_output_stream(
                                {2, 48000, BufferSize::fixed(240)}, SampleFormat::F32,
                                [&](OutputBlock) { ++blocks; }, std::ref(errors));
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE((*stream)->play());
    ASSERT_TRUE(eventually([&] { return blocks > 10; }));
    sandbox().remove(c.device_module);
    EXPECT_TRUE(eventually([&] { return errors.count() > 0; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(errors.count(), 1u);
    stream->reset();
    int after_release = blocks;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(blocks, after_release);
    sandbox().restore(c.device_module);
    EXPECT_TRUE(eventually([&] { return find(*host, c.input, c.device_name) != nullptr; }));
  }
}

// The server dies under running streams: both report the loss, releasing them returns
// at once, listing fails with a text instead of hanging; after a restart all works.
TEST_P(HostTest, ServerLossEndsInErrorsAndRecoversAfterRestart) {
  auto mic = find(*host, true, "Headset Microphone");
  auto cable = find(*host, false, "CABLE Input");
  ASSERT_TRUE(mic && cable);
  Errors mic_errors, cable_errors;
  auto capture = mic->build_input_stream(
      {1, 48000, BufferSize::fixed(240)}, SampleFormat::F32, [](InputBlock) {},
      std::ref(mic_errors));
  auto render = cable->build_output_stream(
      {2, 48000, BufferSize::fixed(240)}, SampleFormat::I16, [](OutputBlock) {},
      std::ref(cable_errors));
  ASSERT_TRUE(capture && render);
  ASSERT_TRUE((*capture)->play() && (*render)->play());

  sandbox().kill_server();
  EXPECT_TRUE(eventually([&] { return mic_errors.count() == 1 && cable_errors.count() == 1; }));
  auto released = std::chrono::steady_clock::now();
  capture->reset();
  render->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - released, 500ms);

  auto listed = host->input_devices();
  ASSERT_FALSE(listed);
  EXPECT_FALSE(listed.error().empty());
  EXPECT_EQ(host->default_output_device(), nullptr);
  EXPECT_FALSE(mic->build_input_stream(
      {1, 48000, BufferSize::fixed(240)}, SampleFormat::F32, [](InputBlock) {},
      [](const std::string&) {}));

  sandbox().restart_server();
  auto again = find(*host, true, "Headset Microphone");
  ASSERT_TRUE(again);
  std::atomic<int> blocks{0};
  auto stream = again->build_input_stream(
      {1, 48000, BufferSize::fixed(240)}, SampleFormat::F32, [&](InputBlock) { ++blocks; },
      [](const std::string&) {});
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->play());
  EXPECT_TRUE(eventually([&] { return blocks > 10; }));
}

// On PipeWire the native host lists what pipewire-pulse lists to the PulseAudio host:
// the same names in the same order, the same channel counts, rates and defaults.
TEST(PipeWireHostTest, ListsWhatPipeWirePulseLists) {
  testing::use_sandbox(Server::PipeWire);
  auto native = testing::native_host(Server::PipeWire, 120);
  auto through_pulse = testing::native_host(Server::PulseAudio, 120);
  for (bool input : {true, false}) {
    SCOPED_TRACE(input ? "inputs" : "outputs");
    auto ours = input ? native->input_devices() : native->output_devices();
    auto theirs = input ? through_pulse->input_devices() : through_pulse->output_devices();
    ASSERT_TRUE(ours && theirs);
    ASSERT_EQ(names(*ours), names(*theirs));
    for (std::size_t i = 0; i < ours->size(); ++i) {
      auto a = input ? (*ours)[i]->default_input_config() : (*ours)[i]->default_output_config();
      auto b = input ? (*theirs)[i]->default_input_config() : (*theirs)[i]->default_output_config();
      ASSERT_TRUE(a && b);
      EXPECT_EQ(a->channels, b->channels) << names(*ours)[i];
      EXPECT_EQ(a->sample_rate, b->sample_rate) << names(*ours)[i];
    }
  }
  EXPECT_EQ(native->default_input_device()->name(), through_pulse->default_input_device()->name());
  EXPECT_EQ(native->default_output_device()->name(),
            through_pulse->default_output_device()->name());
}

// A stream whose ports the node cannot take fails to open. The node half built for it
// must be released with its listener (it was dropped without pw_filter_destroy), and
// the other streams go on in one node. The limit is lowered from libpipewire's 1024 so
// that the test need not link a thousand ports.
TEST(PipeWireHostTest, APortThatCannotBeAddedLeavesNoFilterBehind) {
  testing::use_sandbox(Server::PipeWire);
  const auto our_nodes = [] {
    const auto dump = nlohmann::json::parse(testing::run_program({"pw-dump"}), nullptr, false);
    if (!dump.is_array()) return -1;
    int count = 0;
    for (const auto& object : dump) {
      if (object.value("type", "") != "PipeWire:Interface:Node") continue;
      const auto props =
          object.value("info", nlohmann::json::object()).value("props", nlohmann::json::object());
      if (props.value("node.name", "") == "quellora-voxhaven") ++count;
    }
    return count;
  };
  auto graph = pw::FilterGraph::connect({.max_ports = 4});
  ASSERT_TRUE(graph) << graph.error();
  const auto request = [](std::uint16_t channels) {
    return pw::StreamRequest{.node_name = "desk_mic",
                             .description = "Desk Microphone",
                             .capture = true,
                             .config = {channels, 48000, BufferSize::fixed(240)},
                             .format = SampleFormat::F32,
                             .default_buffer_frames = 240,
                             .on_input = [](InputBlock) {},
                             .on_output = {},
                             .on_error = [](const std::string&) {}};
  };
  auto first = (*graph)->open(request(3));
  ASSERT_TRUE(first) << first.error();
  auto second = (*graph)->open(request(2));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Audio stream: cannot add a port");
  EXPECT_TRUE(eventually([&] { return our_nodes() == 1; }, 10000ms)) << our_nodes();
  first->reset();
  graph->reset();
  EXPECT_TRUE(eventually([&] { return our_nodes() == 0; }, 10000ms)) << our_nodes();
}

}  // namespace
}  // namespace voxhaven::audio
