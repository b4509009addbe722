#pragma once
// The one application state object, shared by every handler for the whole run: the
// engine handle and the live copy of the user's settings behind a mutex.

#include <memory>
#include <mutex>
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
};

}  // namespace voxhaven
