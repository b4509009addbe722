#pragma once
// A scripted audio layer for tests: devices with names, directions, ranges and default
// configurations, failures injected per call, and streams whose callbacks the test
// drives block by block from its own thread (standing in for the layer's threads).

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/host.h"

namespace voxhaven::testing {

// What a scripted device is and how it fails. Absent optionals mean "this call fails".
struct DeviceScript {
  std::optional<std::string> name;  // absent: reading the name fails
  bool input = false;
  bool output = false;
  std::vector<audio::SupportedConfigRange> input_ranges;
  std::vector<audio::SupportedConfigRange> output_ranges;
  std::optional<std::string> ranges_error;  // both supported_*_configs fail with it
  std::optional<audio::DefaultConfig> default_input;
  std::optional<audio::DefaultConfig> default_output;
  std::optional<std::string> build_error;  // building a stream fails with it
  std::optional<std::string> play_error;   // starting a stream fails with it
};

// One stream the device built. Stays readable after the stream was released.
struct StreamRecord {
  std::string device_name;
  bool is_input = false;
  audio::StreamConfig config;
  audio::SampleFormat format = audio::SampleFormat::F32;

  bool playing() const;
  bool closed() const;

 private:
  friend class ScriptedDevice;
  friend class ScriptedStream;
  mutable std::mutex mutex_;  // held while a callback runs, so closing waits for it
  bool playing_ = false;
  bool closed_ = false;
  audio::InputDataCallback on_input_;
  audio::OutputDataCallback on_output_;
  audio::ErrorCallback on_error_;
};

class ScriptedDevice : public audio::Device {
 public:
  explicit ScriptedDevice(DeviceScript script);

  // Replaces the script (streams already built keep running).
  void set_script(DeviceScript script);

  // The next build on this device blocks until released: a device call that hangs
  // inside the layer. Later builds go through.
  void hold_next_build();
  void release_build();
  // Waits until a build is blocked in the hold; false after about five seconds.
  bool wait_until_build_held();

  // Streams built so far, oldest first.
  std::vector<std::shared_ptr<StreamRecord>> streams() const;
  // The newest stream that is still open, or null.
  std::shared_ptr<StreamRecord> open_stream() const;

  // Drive the newest open, playing stream as the layer's thread would. False when
  // there is none.
  bool feed_input(audio::InputBlock block);
  std::optional<std::vector<float>> pull_output(std::size_t frames);
  std::optional<std::vector<std::int16_t>> pull_output_i16(std::size_t frames);
  bool raise_error(const std::string& message);

  audio::Result<std::string> name() const override;
  bool is_input() const override;
  bool is_output() const override;
  audio::Result<std::vector<audio::SupportedConfigRange>> supported_input_configs() const override;
  audio::Result<std::vector<audio::SupportedConfigRange>> supported_output_configs() const override;
  audio::Result<audio::DefaultConfig> default_input_config() const override;
  audio::Result<audio::DefaultConfig> default_output_config() const override;
  audio::Result<std::unique_ptr<audio::Stream>> build_input_stream(
      const audio::StreamConfig& config, audio::SampleFormat format,
      audio::InputDataCallback on_data, audio::ErrorCallback on_error) override;
  audio::Result<std::unique_ptr<audio::Stream>> build_output_stream(
      const audio::StreamConfig& config, audio::SampleFormat format,
      audio::OutputDataCallback on_data, audio::ErrorCallback on_error) override;

 private:
  audio::Result<std::unique_ptr<audio::Stream>> build(std::shared_ptr<StreamRecord> record);
  DeviceScript script() const;

  mutable std::mutex mutex_;
  std::condition_variable hold_changed_;
  DeviceScript script_;
  bool hold_next_ = false;
  bool build_waiting_ = false;
  bool released_ = false;
  std::vector<std::shared_ptr<StreamRecord>> streams_;
};

using ScriptedDevicePtr = std::shared_ptr<ScriptedDevice>;

class ScriptedHost : public audio::Host {
 public:
  // Adds a device at the end of the layer's order.
  ScriptedDevicePtr add(DeviceScript script);
  // Takes a device out of the enumeration and the defaults (its open streams go on).
  void remove(const ScriptedDevicePtr& device);

  void set_default_input(ScriptedDevicePtr device);
  void set_default_output(ScriptedDevicePtr device);
  void fail_input_enumeration(std::optional<std::string> error);
  void fail_output_enumeration(std::optional<std::string> error);

  // How many enumerations of each direction have been made.
  int input_enumerations() const;
  int output_enumerations() const;

  audio::DevicePtr default_input_device() override;
  audio::DevicePtr default_output_device() override;
  audio::Result<std::vector<audio::DevicePtr>> input_devices() override;
  audio::Result<std::vector<audio::DevicePtr>> output_devices() override;

 private:
  mutable std::mutex mutex_;
  std::vector<ScriptedDevicePtr> devices_;
  ScriptedDevicePtr default_input_;
  ScriptedDevicePtr default_output_;
  std::optional<std::string> input_error_;
  std::optional<std::string> output_error_;
  int input_enumerations_ = 0;
  int output_enumerations_ = 0;
};

// Shorthands for the scripts most tests need.
audio::SupportedConfigRange range(audio::SampleFormat format, std::uint16_t channels,
                                  std::uint32_t min_rate, std::uint32_t max_rate,
                                  std::optional<audio::SupportedConfigRange::Frames> buffer);
DeviceScript microphone(std::string name);  // one F32 mono range, 48 kHz, 128+ frames
DeviceScript speaker(std::string name);     // one F32 stereo range, 48 kHz, 128+ frames

}  // namespace voxhaven::testing
