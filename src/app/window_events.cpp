#include "app/window_events.h"

#include <mutex>

#include "app/app_state.h"
#include "base/logging.h"

namespace voxhaven {

void handle_window_event(AppHandle& app, Window& window, WindowEvent& event) {
  if (event.kind() != WindowEvent::Kind::CloseRequested) return;
  bool to_tray = true;
  if (auto state = app.try_state<AppState>()) {
    std::lock_guard lock(state->settings_mutex);
    to_tray = state->settings.minimize_to_tray;
  }
  if (!to_tray) return;
  if (!app.tray().has_host()) {
    // Hidden, the window could not be shown again from the tray: close instead.
    logging::logger(logging::kApp)
        ->info(
            "Closing instead of hiding to the tray: this desktop shows no tray icons (no "
            "StatusNotifier "
            "host and no XEmbed system tray)");
    return;
  }
  (void)window.hide();  // a failed hide still keeps the window
  event.prevent_close();
}

}  // namespace voxhaven
