#pragma once
// What the Windows tests need around the program's code under Wine: the requests to
// the script that runs them (run-in-wine: take a device away, bring it back), sound
// played into the sandbox's microphone feeds through WASAPI, and small Win32 helpers.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/host.h"

namespace voxhaven::testing {

// Asks run-in-wine to run one request and waits for its answer; true when it succeeded.
bool host_request(const std::string& request);

// Polls `done` every 10 ms until it holds or `limit` passes.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::milliseconds(20000));

// An environment variable's value ("" when unset).
std::string env(const char* name);

// Mono float samples at 48000 Hz played into a render endpoint ("Desk Feed"), looped
// or once, until the player is released.
class FeedPlayer {
 public:
  FeedPlayer(audio::Host& host, const std::string& endpoint, std::vector<float> samples, bool loop);
  bool playing() const { return stream_ != nullptr; }
  bool finished() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<audio::Stream> stream_;
};

std::vector<float> sine(double frequency, double seconds, float amplitude);
// The speech file run-in-wine made (VOXHAVEN_SPEECH_RAW).
std::vector<float> speech();

// The path of the running test program.
std::string own_executable();

}  // namespace voxhaven::testing
