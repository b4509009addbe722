#pragma once
// The engine handle: the rest of the program's only way into the routing engine. It
// holds the live parameters, the shared status, the run flags and the engine threads.
// A stop never waits for a thread; it parks the thread, and the next start hands it to
// a short-lived joiner and waits up to 600 ms for it before starting a new one.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/engine_config.h"
#include "engine/engine_thread.h"
#include "engine/host.h"
#include "engine/shared_status.h"

namespace voxhaven::audio {

inline constexpr std::chrono::milliseconds kRetireWait{600};
inline constexpr int kRunningPolls = 8;
inline constexpr std::chrono::milliseconds kRunningPoll{20};

struct GlitchCounts {
  std::uint64_t padded_blocks = 0;
  std::uint64_t trimmed_frames = 0;
};

class Engine {
 public:
  // `host` serves the device listings and the streams. `tick` is the engine thread's
  // tick; only tests pass anything but the default.
  explicit Engine(std::shared_ptr<Host> host, std::chrono::milliseconds tick = kEngineTick);
  // Stops the engine and waits for its threads.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Checks the selected devices and starts an engine thread; succeeds at once when
  // the engine runs already. Takes `control_lock()` itself.
  Result<void> start();
  // Stops at once without waiting for the thread. Call with `control_lock()` held.
  void stop();
  EngineStatus status() const;
  // At quit: stops the engine (takes `control_lock()` itself) and waits at most
  // `limit` for its thread to close its streams and end. False when the thread is
  // still running then (a device call that hangs): it is left to the process's end.
  bool shut_down(std::chrono::milliseconds limit);
  // The audio layer the engine opens its streams on; the device listings use it too.
  Host& host() const { return *host_; }
  // The rings' glitch counters (see `SharedStatus`), for tests and benchmarks.
  GlitchCounts glitch_counts() const;

  // The live parameters: replace them whole before a start with new settings.
  const std::shared_ptr<LiveConfig>& config() const { return config_; }
  // Orders every start against every stop and restart.
  std::mutex& control_lock() { return control_lock_; }

 private:
  Flag current_stop() const;
  void park_current_thread();
  void retire_parked_thread();
  Result<void> check_selection(const EngineConfig& start_copy);

  std::shared_ptr<Host> host_;
  std::chrono::milliseconds tick_;
  std::shared_ptr<LiveConfig> config_ = std::make_shared<LiveConfig>();
  std::shared_ptr<SharedStatus> status_ = std::make_shared<SharedStatus>();
  Flag running_ = std::make_shared<std::atomic<bool>>(false);
  // The stop request of the current run; each run gets a fresh one.
  mutable std::mutex stop_mutex_;
  Flag stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> newest_run_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::mutex thread_mutex_;
  std::optional<std::thread> thread_;
  std::mutex stopping_thread_mutex_;
  std::optional<std::thread> stopping_thread_;
  std::mutex control_lock_;
};

// The one-shot signal a start joiner sends once it has joined the retired thread.
class CompletionSignal {
 public:
  void send();
  // True when the signal came within `timeout`.
  bool wait_for(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable sent_changed_;
  bool sent_ = false;
};

// Joins the retired engine thread, then signals; an outcome of the thread is dropped.
void retire_engine_thread_and_signal(std::thread engine_thread,
                                     std::shared_ptr<CompletionSignal> signal);

// Runs the retirement on a detached, unnamed thread. When no thread can be created
// the engine thread is detached instead (it ends by its own stop request) and false
// is returned.
bool spawn_start_joiner(std::thread engine_thread, std::shared_ptr<CompletionSignal> signal);

}  // namespace voxhaven::audio
