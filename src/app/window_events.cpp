#include "app/window_events.h"

#include <mutex>

#include "app/app_state.h"

namespace voxhaven {

void handle_window_event(AppHandle& app, Window& window, WindowEvent& event) {
  if (event.kind() != WindowEvent::Kind::CloseRequested) return;
  bool to_tray = true;
  if (auto state = app.try_state<AppState>()) {
    std::lock_guard lock(state->settings_mutex);
    to_tray = state->settings.minimize_to_tray;
  }
  if (!to_tray) return;
  (void)window.hide();  // a failed hide still keeps the window
  event.prevent_close();
}

}  // namespace voxhaven
