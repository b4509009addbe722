/*
 * Plays the audio layer for tests: the host lists devices, a device builds streams from its
 * current script, and a successful build leaves a StreamRecord shared between the device and the
 * returned stream. The callbacks live in that record, so the test drives them through the device
 * while the caller of the build owns the stream. Host, device and record each have a mutex, taken
 * in that order when nested. A stream must be built and then played before blocks flow, and
 * destroying it closes its record for good.
 */
#include "support/scripted_host.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace voxhaven::testing {

using namespace audio;

// Blocks while a callback runs, since the driving methods hold the same mutex. Calling it from
// inside one of this stream's callbacks would deadlock.
bool StreamRecord::playing() const {
  std::lock_guard lock(mutex_);
  return playing_;
}

bool StreamRecord::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// Releasing the stream closes its record: it waits for a running callback and drops
// the callbacks, so whatever they captured is released as a real layer would.
class ScriptedStream : public Stream {
 public:
  ScriptedStream(std::shared_ptr<StreamRecord> record, std::optional<std::string> play_error)
      : record_(std::move(record)), play_error_(std::move(play_error)) {}

  ~ScriptedStream() override {
    // Declared outside the locked block so that captured objects are destroyed after the mutex is
    // released; their destructors may then query this record without deadlocking.
    InputDataCallback on_input;
    OutputDataCallback on_output;
    ErrorCallback on_error;
    {
      std::lock_guard lock(record_->mutex_);
      record_->closed_ = true;
      record_->playing_ = false;
      on_input = std::move(record_->on_input_);
      on_output = std::move(record_->on_output_);
      on_error = std::move(record_->on_error_);
    }
  }

  Result<void> play() override {
    // The error was copied when the stream was built, so a later set_script() does not change how
    // this stream starts.
    if (play_error_) return std::unexpected(*play_error_);
    std::lock_guard lock(record_->mutex_);
    record_->playing_ = true;
    return {};
  }

 private:
  std::shared_ptr<StreamRecord> record_;
  std::optional<std::string> play_error_;
};

ScriptedDevice::ScriptedDevice(DeviceScript script) : script_(std::move(script)) {}

void ScriptedDevice::set_script(DeviceScript script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

DeviceScript ScriptedDevice::script() const {
  std::lock_guard lock(mutex_);
  return script_;
}

// Clearing released_ keeps an earlier release from ending this hold. The order is: hold, start the
// build on another thread, wait_until_build_held(), then release_build().
void ScriptedDevice::hold_next_build() {
  std::lock_guard lock(mutex_);
  hold_next_ = true;
  released_ = false;
}

// If this comes before the build reaches its hold, the build passes straight through and
// wait_until_build_held() never gets to see it.
void ScriptedDevice::release_build() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  hold_changed_.notify_all();
}

bool ScriptedDevice::wait_until_build_held() {
  std::unique_lock lock(mutex_);
  return hold_changed_.wait_for(lock, std::chrono::seconds(20), [&] { return build_waiting_; });
}

std::vector<std::shared_ptr<StreamRecord>> ScriptedDevice::streams() const {
  std::lock_guard lock(mutex_);
  return streams_;
}

std::shared_ptr<StreamRecord> ScriptedDevice::open_stream() const {
  std::lock_guard lock(mutex_);
  for (auto it = streams_.rbegin(); it != streams_.rend(); ++it) {
    // closed() locks the record while the device is locked, so a running callback stalls this
    // search, and other calls on the device with it, until it returns.
    if (!(*it)->closed()) return *it;
  }
  return nullptr;
}

bool ScriptedDevice::feed_input(InputBlock block) {
  auto record = open_stream();
  if (!record) return false;
  std::lock_guard lock(record->mutex_);
  // The stream may have closed since open_stream() returned, so its state is checked again under
  // the lock. An output stream has no input callback: if the newest open stream is an output, this
  // returns false even when an older input is open.
  if (record->closed_ || !record->playing_ || !record->on_input_) return false;
  // Runs with the record locked, so the callback must not destroy its own stream: the destructor
  // takes the same mutex.
  record->on_input_(block);
  return true;
}

std::optional<std::vector<float>> ScriptedDevice::pull_output(std::size_t frames) {
  auto record = open_stream();
  if (!record) return std::nullopt;
  std::lock_guard lock(record->mutex_);
  if (record->closed_ || !record->playing_ || !record->on_output_) return std::nullopt;
  // Interleaved size: 480 frames of a 2-channel stream give 960 samples. Samples the callback
  // leaves alone stay zero.
  std::vector<float> block(frames * record->config.channels, 0.0f);
  record->on_output_(std::span<float>(block));
  return block;
}

// Same path as pull_output() with 16-bit samples. The caller picks the variant that fits the
// stream, as the recorded format is not consulted.
std::optional<std::vector<std::int16_t>> ScriptedDevice::pull_output_i16(std::size_t frames) {
  auto record = open_stream();
  if (!record) return std::nullopt;
  std::lock_guard lock(record->mutex_);
  if (record->closed_ || !record->playing_ || !record->on_output_) return std::nullopt;
  std::vector<std::int16_t> block(frames * record->config.channels, 0);
  record->on_output_(std::span<std::int16_t>(block));
  return block;
}

bool ScriptedDevice::raise_error(const std::string& message) {
  auto record = open_stream();
  if (!record) return false;
  std::lock_guard lock(record->mutex_);
  // Unlike the data calls this does not ask for playing_, so an error can be raised on a stream
  // that was built but not started.
  if (record->closed_ || !record->on_error_) return false;
  record->on_error_(message);
  return true;
}

Result<std::string> ScriptedDevice::name() const {
  auto s = script();
  if (!s.name) return std::unexpected(std::string("name unreadable"));
  return *s.name;
}

bool ScriptedDevice::is_input() const { return script().input; }
bool ScriptedDevice::is_output() const { return script().output; }

Result<std::vector<SupportedConfigRange>> ScriptedDevice::supported_input_configs() const {
  auto s = script();
  if (s.ranges_error) return std::unexpected(*s.ranges_error);
  return s.input_ranges;
}

Result<std::vector<SupportedConfigRange>> ScriptedDevice::supported_output_configs() const {
  auto s = script();
  if (s.ranges_error) return std::unexpected(*s.ranges_error);
  return s.output_ranges;
}

Result<DefaultConfig> ScriptedDevice::default_input_config() const {
  auto s = script();
  // A default left in the script is ignored while the direction is switched off.
  if (!s.input || !s.default_input) return std::unexpected(std::string("no input config"));
  return *s.default_input;
}

Result<DefaultConfig> ScriptedDevice::default_output_config() const {
  auto s = script();
  if (!s.output || !s.default_output) return std::unexpected(std::string("no output config"));
  return *s.default_output;
}

Result<std::unique_ptr<Stream>> ScriptedDevice::build_input_stream(const StreamConfig& config,
                                                                   SampleFormat format,
                                                                   InputDataCallback on_data,
                                                                   ErrorCallback on_error) {
  auto record = std::make_shared<StreamRecord>();
  record->is_input = true;
  record->config = config;
  record->format = format;
  record->on_input_ = std::move(on_data);
  record->on_error_ = std::move(on_error);
  return build(std::move(record));
}

Result<std::unique_ptr<Stream>> ScriptedDevice::build_output_stream(const StreamConfig& config,
                                                                    SampleFormat format,
                                                                    OutputDataCallback on_data,
                                                                    ErrorCallback on_error) {
  auto record = std::make_shared<StreamRecord>();
  record->config = config;
  record->format = format;
  record->on_output_ = std::move(on_data);
  record->on_error_ = std::move(on_error);
  return build(std::move(record));
}

// Both directions end here. A record joins streams_ only when the build succeeds, so failed builds
// leave no trace in streams().
Result<std::unique_ptr<Stream>> ScriptedDevice::build(std::shared_ptr<StreamRecord> record) {
  std::unique_lock lock(mutex_);
  if (hold_next_) {
    // Used up before waiting, so only this build is held and later ones go through.
    hold_next_ = false;
    build_waiting_ = true;
    hold_changed_.notify_all();
    // Waiting gives up the mutex, so the test can still query the device, change its script or
    // release the build.
    hold_changed_.wait(lock, [&] { return released_; });
    build_waiting_ = false;
  }
  // Read after the hold, so a script set while the build was blocked decides its outcome.
  if (script_.build_error) return std::unexpected(*script_.build_error);
  record->device_name = script_.name.value_or("");
  streams_.push_back(record);
  return std::make_unique<ScriptedStream>(std::move(record), script_.play_error);
}

ScriptedDevicePtr ScriptedHost::add(DeviceScript script) {
  auto device = std::make_shared<ScriptedDevice>(std::move(script));
  std::lock_guard lock(mutex_);
  devices_.push_back(device);
  return device;
}

void ScriptedHost::remove(const ScriptedDevicePtr& device) {
  std::lock_guard lock(mutex_);
  // Compares pointers, not names, so another device with an equal script stays. The defaults are
  // cleared too, or the host would go on offering a device it no longer lists.
  std::erase(devices_, device);
  if (default_input_ == device) default_input_.reset();
  if (default_output_ == device) default_output_.reset();
}

// The device need not have been added: a default can be one that the enumeration does not list.
// Null means no default.
void ScriptedHost::set_default_input(ScriptedDevicePtr device) {
  std::lock_guard lock(mutex_);
  default_input_ = std::move(device);
}

void ScriptedHost::set_default_output(ScriptedDevicePtr device) {
  std::lock_guard lock(mutex_);
  default_output_ = std::move(device);
}

// The error stays in force for later enumerations until nullopt clears it. The default device
// calls are not affected.
void ScriptedHost::fail_input_enumeration(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  input_error_ = std::move(error);
}

void ScriptedHost::fail_output_enumeration(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  output_error_ = std::move(error);
}

int ScriptedHost::input_enumerations() const {
  std::lock_guard lock(mutex_);
  return input_enumerations_;
}

int ScriptedHost::output_enumerations() const {
  std::lock_guard lock(mutex_);
  return output_enumerations_;
}

DevicePtr ScriptedHost::default_input_device() {
  std::lock_guard lock(mutex_);
  return default_input_;
}

DevicePtr ScriptedHost::default_output_device() {
  std::lock_guard lock(mutex_);
  return default_output_;
}

Result<std::vector<DevicePtr>> ScriptedHost::input_devices() {
  std::lock_guard lock(mutex_);
  // Counted before the error check, so failed enumerations are included.
  ++input_enumerations_;
  if (input_error_) return std::unexpected(*input_error_);
  std::vector<DevicePtr> found;
  for (const auto& d : devices_) {
    if (d->is_input()) found.push_back(d);
  }
  return found;
}

Result<std::vector<DevicePtr>> ScriptedHost::output_devices() {
  std::lock_guard lock(mutex_);
  ++output_enumerations_;
  if (output_error_) return std::unexpected(*output_error_);
  std::vector<DevicePtr> found;
  for (const auto& d : devices_) {
    if (d->is_output()) found.push_back(d);
  }
  return found;
}

SupportedConfigRange range(SampleFormat format, std::uint16_t channels, std::uint32_t min_rate,
                           std::uint32_t max_rate,
                           std::optional<SupportedConfigRange::Frames> buffer) {
  // The values follow the field order of SupportedConfigRange, which differs from the parameter
  // order.
  return {channels, min_rate, max_rate, buffer, format};
}

// Input only: asking for the default output configuration fails, while the supported output ranges
// succeed with an empty list. Equal minimum and maximum leave 48000 as the one rate.
DeviceScript microphone(std::string name) {
  DeviceScript s;
  s.name = std::move(name);
  s.input = true;
  s.input_ranges = {
      range(SampleFormat::F32, 1, 48000, 48000, SupportedConfigRange::Frames{128, 4096})};
  s.default_input = DefaultConfig{1, 48000, SampleFormat::F32};
  return s;
}

DeviceScript speaker(std::string name) {
  DeviceScript s;
  s.name = std::move(name);
  s.output = true;
  s.output_ranges = {
      range(SampleFormat::F32, 2, 48000, 48000, SupportedConfigRange::Frames{128, 4096})};
  s.default_output = DefaultConfig{2, 48000, SampleFormat::F32};
  return s;
}

}  // namespace voxhaven::testing
