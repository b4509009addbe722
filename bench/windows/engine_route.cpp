// Routes the desk microphone into the cable with the engine on WASAPI for a while, for
// bench/route_latency_wine.sh to measure from outside (under Wine, on the sandbox).
//   engine_route.exe SECONDS
// Prints "routing" once all three streams are connected, then the render underruns.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/logging.h"
#include "engine/engine.h"
#include "platform/windows/wasapi_host.h"

int main(int argc, char** argv) {
  using namespace voxhaven;
  using namespace std::chrono_literals;
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  logging::setup(logging::config_from_environment());
  audio::Engine engine(platform::make_wasapi_host());
  audio::EngineConfig config;
  config.priority_input_id = "Headset Microphone";
  config.secondary_input_id = "Desk Microphone";
  config.output_id = "CABLE Input";
  engine.config()->replace(config);
  if (auto started = engine.start(); !started) {
    std::fprintf(stderr, "engine did not start: %s\n", started.error().c_str());
    return 1;
  }
  for (int i = 0; i < 500; ++i) {
    auto s = engine.status();
    if (s.priority_connected && s.secondary_connected && s.output_connected) break;
    std::this_thread::sleep_for(10ms);
  }
  std::printf("routing\n");
  std::fflush(stdout);
  const auto underruns = platform::wasapi_underrun_count();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  std::printf("render underruns in %d s: %llu\n", seconds,
              static_cast<unsigned long long>(platform::wasapi_underrun_count() - underruns));
  std::fflush(stdout);
  std::lock_guard lock(engine.control_lock());
  engine.stop();
  return 0;
}
