#pragma once
// What the program does with its window's events.

#include "shell/app_handle.h"

namespace voxhaven {

// A close request hides the window instead when `minimize_to_tray` is set or the
// application state cannot be found; otherwise the close goes ahead. On a desktop
// that shows no tray icons the close always goes ahead, so the window is never
// hidden where nothing could bring it back.
void handle_window_event(AppHandle& app, Window& window, WindowEvent& event);

}  // namespace voxhaven
