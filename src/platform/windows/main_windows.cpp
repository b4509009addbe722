// Quellora Voxhaven on Windows: start-up in the program's fixed order, then the event
// loop of the notification area. There is no window (the page needs the WebView2 SDK,
// which this build does not have): the program is driven from the tray icon's menu and
// the global shortcuts.

#include <windows.h>
#include <objbase.h>

#include <memory>
#include <string>

#include "app/app_state.h"
#include "app/hotkeys.h"
#include "app/tray_ui.h"
#include "app/window_events.h"
#include "base/crash_report.h"
#include "base/logging.h"
#include "base/panic.h"
#include "platform/windows/autostart_registry.h"
#include "platform/windows/shell_windows.h"
#include "platform/windows/wasapi_host.h"
#include "settings/settings_file.h"
#include "shell/app_builder.h"
#include "shell/manifest.h"
#include "shell/resource_dir.h"

namespace {

using namespace voxhaven;

constexpr std::string_view kIdleTooltip = "Quellora Voxhaven \u00b7 Stopped";

// The set-up handler's work as far as the program's tray and shortcut code goes: the
// icon with its menu, the shortcuts, the status watcher, the engine when asked for.
// A menu or icon that cannot be made is fatal, as on every platform.
std::expected<void, std::string> set_up(AppHandle& app, const AppConfig& settings, AppState& state) {
  auto menu = build_tray_menu(app, state);
  if (!menu) return std::unexpected(menu.error());
  auto image = make_tray_icon(app, false);
  if (!image) {
    auto fallback = app.default_window_icon();
    if (!fallback) return std::unexpected(image.error());
    image = platform::TrayImage{{fallback->rgba.begin(), fallback->rgba.end()}, fallback->width, fallback->height};
  }
  auto icon = app.tray().create_icon(platform::TrayIconOptions{
      .id = std::string(kTrayIconId),
      .image = std::move(*image),
      .menu = std::move(*menu),
      .tooltip = std::string(kIdleTooltip),
      .on_menu_event = [&app](const platform::MenuEvent& event) { handle_menu_event(app, event); },
      .on_icon_event = [&app](const platform::TrayIconEvent& event) { handle_tray_icon_event(app, event); },
  });
  if (!icon) return std::unexpected(icon.error());
  if (auto registered = register_hotkeys(app, settings); !registered)
    logging::logger(logging::kApp)->warn("{}", registered.error());
  spawn_status_watcher(app);
  if (settings.auto_start_engine) {
    if (auto started = state.engine.start(); !started)
      logging::logger(logging::kApp)->warn("Auto-start failed: {}", started.error());
    rebuild_tray_menu(app);
  }
  return {};
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  logging::setup(logging::config_from_environment());
  crash_report::set_app_version(kVersionText);
  crash_report::install_crash_hook();
  // The event-loop thread's apartment, as the shell's own calls expect it.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

  AppConfig loaded = load_config();
  auto autostart = std::make_shared<platform::RegistryAutostart>();
  if (auto synced = autostart->set_autostart(loaded.start_with_windows); !synced) {
    logging::logger(logging::kApp)->warn("autostart sync: {}", synced.error());
    loaded.start_with_windows = autostart->is_autostart_enabled();
  }

  auto state = std::make_shared<AppState>(platform::make_wasapi_host(), loaded.clone());
  // No engine thread exists yet, so the defaults are never read by the engine.
  state->engine.config()->replace(loaded.engine);

  AppBuilder builder;
  builder.manage(state);
  builder.manage(std::shared_ptr<Autostart>(autostart));
  builder.on_shortcut(handle_hotkey);
  builder.setup([state, settings = std::make_shared<AppConfig>(loaded.clone())](AppHandle& app) {
    return set_up(app, *settings, *state);
  });
  builder.on_window_event(handle_window_event);

  auto shell = platform::win::Shell::create(std::move(builder), {platform::resource_dir()});
  auto ran = shell->run();
  if (!ran) {
    if (ran.error().in_setup) panic(ran.error().message);
    panic("error while running Quellora Voxhaven: " + ran.error().message);
  }
  return *ran;
}
