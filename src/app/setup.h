#pragma once
// The set-up handler: runs once on the event-loop thread after window "main" is open.
// It puts the tray icon with its menu in place, registers the global shortcuts, hides
// the window when the user starts minimised, starts the status watcher and, when
// asked to, the engine. An error it returns is fatal.

#include <expected>
#include <memory>
#include <string>

#include "app/app_state.h"
#include "shell/app_handle.h"

namespace voxhaven {

inline constexpr std::string_view kIdleTooltip = "Quellora Voxhaven \u00b7 Stopped";

// What start-up hands the set-up handler: its own copy of the loaded settings, the
// shared state, and the two flags as loaded.
struct SetupInputs {
  AppConfig settings;
  std::shared_ptr<AppState> state;
  bool start_minimized = true;
  bool auto_start_engine = false;
};

std::expected<void, std::string> setup_app(AppHandle& app, SetupInputs inputs);

}  // namespace voxhaven
