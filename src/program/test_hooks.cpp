/*
 * Test switches, read from environment variables, that make the end of the program go slowly or
 * hang on purpose. One wraps the audio host so that the devices it hands out, and in turn the
 * streams they build, are wrapped too; calls pass through to the real objects, but destroying a
 * stream never returns. The other registers a pause for process exit. With the variables unset,
 * the host comes back as it was and nothing is registered.
 */
#include "program/test_hooks.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

namespace voxhaven {
namespace {

using namespace audio;

// A stream whose close blocks for ever, like a device call that never comes back.
class HangingStream final : public Stream {
 public:
  explicit HangingStream(std::unique_ptr<Stream> inner) : inner_(std::move(inner)) {}
  // The predicate is always false, so even a spurious wake-up goes back to waiting. As the body
  // never ends, inner_ is never destroyed and the real stream is not closed.
  ~HangingStream() override {
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock lock(mutex);
    never.wait(lock, [] { return false; });
  }
  Result<void> play() override { return inner_->play(); }

 private:
  std::unique_ptr<Stream> inner_;
};

// A failed build passes through unchanged, so callers see the real device's error.
Result<std::unique_ptr<Stream>> hanging(Result<std::unique_ptr<Stream>> built) {
  if (!built) return built;
  return std::make_unique<HangingStream>(std::move(*built));
}

class HangingDevice final : public Device {
 public:
  explicit HangingDevice(DevicePtr inner) : inner_(std::move(inner)) {}
  Result<std::string> name() const override { return inner_->name(); }
  bool is_input() const override { return inner_->is_input(); }
  bool is_output() const override { return inner_->is_output(); }
  Result<std::vector<SupportedConfigRange>> supported_input_configs() const override {
    return inner_->supported_input_configs();
  }
  Result<std::vector<SupportedConfigRange>> supported_output_configs() const override {
    return inner_->supported_output_configs();
  }
  Result<DefaultConfig> default_input_config() const override {
    return inner_->default_input_config();
  }
  Result<DefaultConfig> default_output_config() const override {
    return inner_->default_output_config();
  }
  Result<std::unique_ptr<Stream>> build_input_stream(const StreamConfig& config,
                                                     SampleFormat format, InputDataCallback on_data,
                                                     ErrorCallback on_error) override {
    return hanging(
        inner_->build_input_stream(config, format, std::move(on_data), std::move(on_error)));
  }
  Result<std::unique_ptr<Stream>> build_output_stream(const StreamConfig& config,
                                                      SampleFormat format,
                                                      OutputDataCallback on_data,
                                                      ErrorCallback on_error) override {
    return hanging(
        inner_->build_output_stream(config, format, std::move(on_data), std::move(on_error)));
  }

 private:
  DevicePtr inner_;
};

// Null stays null, so a caller can still tell that there is no default device.
DevicePtr wrap(DevicePtr device) {
  return device ? std::make_shared<HangingDevice>(std::move(device)) : nullptr;
}

// Replaces each entry in place, keeping the order; an error is handed on as it is.
Result<std::vector<DevicePtr>> wrap(Result<std::vector<DevicePtr>> devices) {
  if (devices)
    for (auto& device : *devices) device = wrap(std::move(device));
  return devices;
}

class HangingHost final : public Host {
 public:
  explicit HangingHost(std::shared_ptr<Host> inner) : inner_(std::move(inner)) {}
  DevicePtr default_input_device() override { return wrap(inner_->default_input_device()); }
  DevicePtr default_output_device() override { return wrap(inner_->default_output_device()); }
  Result<std::vector<DevicePtr>> input_devices() override { return wrap(inner_->input_devices()); }
  Result<std::vector<DevicePtr>> output_devices() override {
    return wrap(inner_->output_devices());
  }

 private:
  std::shared_ptr<Host> inner_;
};

// Only the exact text "1" counts: "true" or "01" leaves the switch off.
bool switched_on(const char* name) {
  const char* value = std::getenv(name);
  return value && std::string_view(value) == "1";
}

// A global because a handler given to atexit takes no arguments.
long exit_hold_ms = 0;

void hold_exit() {
  // Beside the log, on standard output: a Windows program's standard error may be
  // bound to nothing.
  std::fputs("exit-hold: main has returned\n", stdout);
  // Flushed before the sleep, so that whoever watches the output sees the line when the hold
  // begins, not after it.
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::milliseconds(exit_hold_ms));
}

}  // namespace

// Both main functions call this first. Handlers run in reverse order of registration, so the hold
// comes after those registered later in main.
void hold_exit_if_asked() {
  const char* value = std::getenv("VOXHAVEN_TEST_EXIT_HOLD_MS");
  if (!value) return;
  // Text without a leading number gives 0, which like a negative value registers nothing; "1500"
  // holds the exit for a second and a half.
  exit_hold_ms = std::strtol(value, nullptr, 10);
  if (exit_hold_ms > 0) std::atexit(hold_exit);
}

std::shared_ptr<audio::Host> with_test_hooks(std::shared_ptr<audio::Host> host) {
  if (switched_on("VOXHAVEN_TEST_HANG_STREAM_CLOSE"))
    return std::make_shared<HangingHost>(std::move(host));
  return host;
}

}  // namespace voxhaven
