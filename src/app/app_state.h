#pragma once
// The one application state object, shared by every handler for the whole run: the
// engine handle and the live copy of the user's settings behind a mutex.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "settings/app_config.h"
#include "engine/engine.h"

namespace voxhaven {

struct AppState {
  AppState(std::shared_ptr<audio::Host> host, AppConfig loaded)
      : engine(std::move(host)), settings(std::move(loaded)) {}

  audio::Engine engine;
  // Held only to copy the record, read one field or store a whole record; never
  // together with an engine lock.
  mutable std::mutex settings_mutex;
  AppConfig settings;

  // What the tray menu's status line and start/stop entry were built from, so that a
  // change of the engine's state gets a new menu. Guarded by its own mutex, which is
  // held while a menu is built and put in place (never with the settings mutex).
  struct TrayMenuShown {
    bool running = false;
    std::string status_line;
    bool operator==(const TrayMenuShown&) const = default;
  };
  std::mutex tray_menu_mutex;
  std::optional<TrayMenuShown> tray_menu_shown;
};

}  // namespace voxhaven
