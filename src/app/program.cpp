/*
 * Assembles the application from the platform's services and ends its threads at quit. `assemble`
 * ties the watcher step of set-up to `lifetime`, which starts the thread with the handle given to
 * `attach` beforehand. `mutex_` guards the handle, the stop flag and the thread object.
 * `stop_threads` reports whether the threads ended, and `finish_process` picks the way out from
 * that answer.
 */
#include "app/program.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <utility>

#include "app/commands.h"
#include "app/hotkeys.h"
#include "app/tray_ui.h"
#include "app/window_events.h"
#include "base/logging.h"
#include "base/thread_setup.h"

#include <spdlog/spdlog.h>

namespace voxhaven {

ProgramLifetime::ProgramLifetime(std::shared_ptr<AppState> state) : state_(std::move(state)) {}

ProgramLifetime::~ProgramLifetime() { stop_threads(); }

void ProgramLifetime::attach(std::shared_ptr<AppHandle> app) {
  std::lock_guard lock(mutex_);
  app_ = std::move(app);
}

void ProgramLifetime::start_status_watcher() {
  std::lock_guard lock(mutex_);
  // A stop is final: once `stop_` is set no watcher can start again. Without an attached handle
  // the call does nothing, so `attach` has to come first.
  if (watcher_.joinable() || stop_ || !app_) return;
  try {
    watcher_ = std::thread([this, app = app_] {
      setup_thread();
      watch(app);
    });
  } catch (const std::system_error& e) {
    // Without the watcher the tray still follows every change made through the program.
    logging::logger(logging::kTrayUi)->warn("status watcher not started: {}", e.what());
  }
}

bool ProgramLifetime::status_watcher_running() const {
  std::lock_guard lock(mutex_);
  return watcher_.joinable();
}

void ProgramLifetime::watch(std::shared_ptr<AppHandle> app) {
  StatusWatcher watcher;
  std::unique_lock lock(mutex_);
  for (;;) {
    // Only a stop ends the wait early, even one set before it began; a timeout leads to the next
    // look. The first look comes one interval after the start.
    if (stop_changed_.wait_for(lock, kStatusWatchInterval, [this] { return stop_; })) return;
    // The handlers and quit may take the lock meanwhile; the look takes none of ours.
    lock.unlock();
    watcher.check(*app);
    lock.lock();
  }
}

bool ProgramLifetime::stop_threads(std::chrono::milliseconds engine_wait) {
  std::thread watcher;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    // Taken out under the lock but joined without it, since `watch` needs the mutex to leave its
    // wait. A second call, such as the destructor's, finds an empty thread and skips the join.
    watcher.swap(watcher_);
  }
  stop_changed_.notify_all();
  if (watcher.joinable()) watcher.join();
  {
    std::lock_guard lock(mutex_);
    app_.reset();
  }
  return state_->engine.shut_down(engine_wait);
}

AppBuilder assemble(SetupInputs setup_inputs, std::shared_ptr<Autostart> autostart,
                    ProgramServices services, ProgramLifetime& lifetime) {
  OpenAddress open = [opener = std::move(services.open_web_address)](
                         const std::string& url) -> std::expected<void, std::string> {
    if (!is_web_address(url))
      return std::unexpected("Refused to open " + url +
                             ": only http and https addresses can be opened");
    return opener(url);
  };

  AppBuilder builder;
  builder.plugin(shell_plugin(open));
  for (Plugin& plugin : services.plugins) builder.plugin(std::move(plugin));
  builder.plugin(process_plugin());
  builder.on_shortcut(handle_hotkey);
  builder.manage(lifetime.state());
  builder.manage(std::move(autostart));
  // The set-up handler's inputs are released as soon as it returns.
  auto inputs = std::make_shared<std::optional<SetupInputs>>(std::move(setup_inputs));
  SetupSteps steps = SetupSteps::program();
  // Holds a plain reference: `lifetime` must outlive every use of this step.
  steps.spawn_watcher = [&lifetime](AppHandle&) { lifetime.start_status_watcher(); };
  // Copies of the handler share the one optional, so a second run finds it empty and succeeds
  // without doing anything.
  builder.setup([inputs, steps](AppHandle& app) -> std::expected<void, std::string> {
    if (!*inputs) return {};
    SetupInputs taken = std::move(**inputs);
    inputs->reset();
    return setup_app(app, std::move(taken), steps);
  });
  CommandPlatform commands{open, std::move(services.cable)};
  builder.invoke_handler([commands](Invoke& call) { return dispatch_command(call, commands); });
  builder.on_window_event(handle_window_event);
  return builder;
}

int finish_process(int code, bool threads_ended) {
  if (!threads_ended)
    logging::logger(logging::kApp)
        ->warn("Quit: the audio engine did not stop within {} ms; ending without it",
               kQuitEngineWait.count());
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
  if (threads_ended) return code;
  // `_Exit` need not write out buffered C streams, so they are flushed here.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace voxhaven
