#pragma once
// The engine thread: the one place where the engine's streams are opened, held and
// closed. It opens whatever it can, then every tick acts on the streams' reconnect
// requests and every tenth tick reopens the streams that are missing. No device
// problem ends it; only its run's stop request does.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "engine/engine_config.h"
#include "engine/host.h"
#include "engine/shared_status.h"
#include "engine/streams.h"

namespace voxhaven::audio {

inline constexpr std::chrono::milliseconds kEngineTick{50};
inline constexpr std::uint32_t kReopenEveryTicks = 10;

// A sleep of `tick`; the engine thread's pause between two ticks.
std::function<void()> sleep_for(std::chrono::milliseconds tick);

// Everything one engine run is given.
struct EngineRun {
  EngineConfig start_copy;  // as `Engine::start` validated it
  std::shared_ptr<Host> host;
  Flag running;
  std::shared_ptr<SharedStatus> status;
  std::shared_ptr<LiveConfig> config;
  // This run's own stop request: a retired run keeps seeing it set even after a
  // newer run has started.
  Flag stop;
  // Serial of the newest run and this run's own. A run that is no longer the newest
  // leaves `running` and the status alone.
  std::shared_ptr<const std::atomic<std::uint64_t>> newest_run;
  std::uint64_t serial = 0;
  std::function<void()> sleep_tick = sleep_for(kEngineTick);
};

// The body of the engine thread; returns after its stop request was seen, its streams
// closed and (if still the newest run) the status reset.
void run_engine_loop(EngineRun run);

// Names the missing streams in the status warning, or clears it.
void update_warning(SharedStatus& status);

// Starts the thread "voxhaven-engine" running the loop; the system's error text when
// no thread could be created.
Result<std::thread> spawn_engine_thread(EngineRun run);

}  // namespace voxhaven::audio
