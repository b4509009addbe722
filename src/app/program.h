#pragma once
// What both programs (Linux and Windows) share between start-up and the end of the
// process: one assembly of the application from the platform's services, and the
// owner of the threads the program starts and of the application state, which ends
// the threads in order at quit.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "app/cable_setup.h"
#include "app/setup.h"
#include "base/panic.h"
#include "settings/autostart.h"
#include "shell/app_builder.h"
#include "shell/app_handle.h"
#include "shell/framework_plugins.h"

namespace voxhaven {

// How long quit waits for the engine thread to close its streams. A device call that
// hangs past it must not hold the quit: the process then ends without waiting.
inline constexpr std::chrono::milliseconds kQuitEngineWait{500};

// What a platform hands the shared assembly.
struct ProgramServices {
  // Opens a web address in the user's browser; only http and https reach it.
  OpenAddress open_web_address;
  // How the virtual cable is set up here.
  std::shared_ptr<CableSetup> cable;
  // Page services only this platform has (the updater on Linux).
  std::vector<Plugin> plugins;
};

// Owns the application state for the rest of the process (it is never torn down: the
// sound server's threads and a late engine thread may still reach it) and every
// thread of ours that outlives a handler: the status watcher, and through the engine
// handle the engine thread.
class ProgramLifetime {
 public:
  explicit ProgramLifetime(std::shared_ptr<AppState> state);
  ~ProgramLifetime();
  ProgramLifetime(const ProgramLifetime&) = delete;
  ProgramLifetime& operator=(const ProgramLifetime&) = delete;

  const std::shared_ptr<AppState>& state() const { return state_; }

  // The application handle the status watcher keeps a copy of; set once the shell
  // exists, before its event loop runs.
  void attach(std::shared_ptr<AppHandle> app);
  // The set-up handler's watcher step: starts the status watcher thread with its own
  // copy of the attached handle. Only the first call starts one.
  void start_status_watcher();
  bool status_watcher_running() const;

  // After the event loop has ended, in order: the status watcher is stopped and
  // joined and the handle released, then the engine is stopped and its thread waited
  // for at most `engine_wait`. True when every thread of ours has ended.
  bool stop_threads(std::chrono::milliseconds engine_wait = kQuitEngineWait);

 private:
  void watch(std::shared_ptr<AppHandle> app);

  std::shared_ptr<AppState> state_;
  mutable std::mutex mutex_;
  std::shared_ptr<AppHandle> app_;
  std::condition_variable stop_changed_;
  bool stop_ = false;
  std::thread watcher_;
};

// The application both programs run: page services, managed state, the set-up
// handler (whose watcher step is `lifetime`'s), the commands and the window events.
AppBuilder assemble(SetupInputs setup_inputs, std::shared_ptr<Autostart> autostart,
                    ProgramServices services, ProgramLifetime& lifetime);

// The end of the process after the event loop: the log is flushed; when a thread of
// ours could not be ended (`threads_ended` false) the process ends here with `code`,
// without running exit handlers or destructors under that thread. Otherwise returns
// `code` for main to return.
int finish_process(int code, bool threads_ended);

// Runs the shell's event loop with `lifetime` attached, then ends every way out of the
// loop alike: the watcher, then the engine, then the shell, then `finish_process`. A
// shell that cannot be built or run is a fault.
template <typename Shell>
int run_until_quit(std::shared_ptr<Shell> shell, ProgramLifetime& lifetime) {
  lifetime.attach(shell);
  auto ran = shell->run();
  if (!ran) {
    if (ran.error().in_setup) panic(ran.error().message);
    panic("error while running Quellora Voxhaven: " + ran.error().message);
  }
  const bool threads_ended = lifetime.stop_threads();
  shell.reset();
  return finish_process(*ran, threads_ended);
}

}  // namespace voxhaven
