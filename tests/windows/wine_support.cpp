/*
 * Gives the Windows tests their polling, their requests to the host and their sound sources.
 * Requests travel as files in a shared directory: one is written, renamed to be picked up, and its
 * answer is polled for with eventually(). FeedPlayer plays prepared samples, such as those from
 * sine() or speech(), from a stream callback that shares its state with the player.
 */
#include "wine_support.h"

#include <windows.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <numbers>
#include <thread>

namespace voxhaven::testing {

namespace fs = std::filesystem;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The condition is tried before the clock is checked, so it runs at least once even with a zero
// limit.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool host_request(const std::string& request) {
  static std::atomic<int> counter{0};
  const fs::path channel = env("VOXHAVEN_HOST_CHANNEL");
  if (channel.empty()) return false;
  // Process id plus counter keeps names apart across processes and threads, as in 312-0, then
  // 312-1.
  const std::string n = std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++);
  {
    // The inner scope closes and flushes the file before the rename, so a .req file is complete
    // when it appears.
    std::ofstream out(channel / (n + ".part"), std::ios::binary);
    out << request << "\n";
  }
  fs::rename(channel / (n + ".part"), channel / (n + ".req"));
  std::string status;
  // On a timeout status stays empty, which differs from "0" and so counts as failure.
  eventually(
      [&] {
        std::ifstream in(channel / (n + ".done"));
        return static_cast<bool>(std::getline(in, status));
      },
      std::chrono::seconds(60));
  return status == "0";
}

struct FeedPlayer::State {
  std::vector<float> samples;
  bool loop = false;
  // Atomic because the callback advances it while finished() may read it from another thread.
  std::atomic<std::size_t> position{0};
};

FeedPlayer::FeedPlayer(audio::Host& host, const std::string& endpoint, std::vector<float> samples,
                       bool loop)
    : state_(std::make_shared<State>()) {
  state_->samples = std::move(samples);
  state_->loop = loop;
  auto devices = host.output_devices();
  if (!devices) return;
  for (auto& device : *devices) {
    if (device->name() != endpoint) continue;
    auto stream = device->build_output_stream(
        {1, 48000, audio::BufferSize::fixed(480)}, audio::SampleFormat::F32,
        [state = state_](audio::OutputBlock block) {
          auto out = std::get<std::span<float>>(block);
          std::size_t at = state->position.load();
          for (float& x : out) {
            if (at >= state->samples.size()) {
              // An empty loop must stop here too, since wrapping to 0 would index nothing.
              if (!state->loop || state->samples.empty()) break;
              at = 0;
            }
            x = state->samples[at++];
          }
          state->position.store(at);
        },
        [](const std::string&) {});
    if (stream && (*stream)->play()) stream_ = std::move(*stream);
    return;
  }
}

bool FeedPlayer::finished() const {
  return !state_->loop && state_->position.load() >= state_->samples.size();
}

std::vector<float> sine(double frequency, double seconds, float amplitude) {
  std::vector<float> out(static_cast<std::size_t>(seconds * 48000));
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] =
        amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency * i / 48000.0));
  return out;
}

std::vector<float> speech() {
  std::ifstream in(fs::path(env("VOXHAVEN_SPEECH_RAW")), std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Whole floats only: 10 bytes give 2 samples, and a missing file gives none.
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

std::string own_executable() {
  wchar_t buffer[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  // The returned length excludes the terminator, and is 0 on failure, giving an empty path.
  return fs::path(std::wstring(buffer, length)).string();
}

}  // namespace voxhaven::testing
