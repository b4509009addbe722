#pragma once
// The set-up handler: runs once on the event-loop thread after window "main" is open.
// It puts the tray icon with its menu in place, registers the global shortcuts, hides
// the window when the user starts minimised (and shows it again when no tray comes
// within kTrayArrivalGrace), starts the status watcher and, when asked to, the
// engine. An error it returns is fatal.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "app/app_state.h"
#include "settings/autostart.h"
#include "shell/app_handle.h"
#include "shell/tray.h"

namespace voxhaven {

inline constexpr std::string_view kIdleTooltip = "Quellora Voxhaven \u00b7 Stopped";

// How long set-up waits for a panel that starts after the program (as at login) before
// it decides that the desktop shows no tray icons.
inline constexpr std::chrono::seconds kTrayArrivalGrace{10};

// What start-up hands the set-up handler: its own copy of the loaded settings, the
// shared state, and the two flags as loaded.
struct SetupInputs {
  AppConfig settings;
  std::shared_ptr<AppState> state;
  bool start_minimized = true;
  bool auto_start_engine = false;
};

// Start-up before the application is assembled: the settings file is loaded, start at
// login is brought in line with it (on failure, the flag follows what is registered),
// and the application state is built around a host from `make_host` with the loaded
// engine settings as its live parameters.
SetupInputs load_settings_and_state(Autostart& autostart,
                                    const std::function<std::shared_ptr<audio::Host>()>& make_host);

// The operations of the tray and shortcut code that set-up calls, in one place so that
// tests can follow the order of the steps and make any of them fail.
struct SetupSteps {
  std::function<std::expected<platform::Menu, std::string>(AppHandle&, AppState&)> build_menu;
  std::function<std::expected<platform::TrayImage, std::string>(AppHandle&, bool live)> make_icon;
  std::function<std::expected<void, std::string>(AppHandle&, const AppConfig&)> register_shortcuts;
  std::function<void(AppHandle&)> spawn_watcher;
  std::function<void(AppHandle&)> rebuild_menu;

  // build_tray_menu, make_tray_icon, register_hotkeys, no watcher (the program's
  // lifetime owner supplies it), rebuild_tray_menu.
  static SetupSteps program();
};

std::expected<void, std::string> setup_app(AppHandle& app, SetupInputs inputs,
                                           const SetupSteps& steps = SetupSteps::program());

}  // namespace voxhaven
