#include "app/setup.h"

#include <mutex>
#include <utility>

#include "app/hotkeys.h"
#include "app/tray_ui.h"
#include "base/logging.h"
#include "settings/settings_file.h"

namespace voxhaven {
namespace {

std::expected<platform::TrayImage, std::string> icon_image(AppHandle& app,
                                                           const SetupSteps& steps) {
  if (auto image = steps.make_icon(app, false)) return image;
  std::optional<WindowIcon> icon = app.default_window_icon();
  if (!icon) return std::unexpected("no icon");
  return platform::TrayImage{std::vector<std::uint8_t>(icon->rgba.begin(), icon->rgba.end()),
                             icon->width, icon->height};
}

}  // namespace

SetupSteps SetupSteps::program() {
  // The status watcher's thread belongs to the program's lifetime owner, which puts
  // its own step here (app/program.h).
  return {build_tray_menu, make_tray_icon, register_hotkeys, [](AppHandle&) {}, rebuild_tray_menu};
}

std::expected<void, std::string> setup_app(AppHandle& app, SetupInputs inputs,
                                           const SetupSteps& steps) {
  auto log = logging::logger(logging::kApp);

  auto menu = steps.build_menu(app, *inputs.state);
  if (!menu) return std::unexpected(menu.error());

  auto image = icon_image(app, steps);
  if (!image) return std::unexpected(image.error());

  platform::TrayIconOptions options;
  options.id = std::string(kTrayIconId);
  options.image = std::move(*image);
  options.menu = std::move(*menu);
  options.tooltip = std::string(kIdleTooltip);
  // The menu handler keeps the state alive for the icon's life.
  options.on_menu_event = [&app, state = inputs.state](const platform::MenuEvent& event) {
    handle_menu_event(*state, app, event);
  };
  options.on_icon_event = [&app](const platform::TrayIconEvent& event) {
    handle_tray_icon_event(app, event);
  };
  if (auto icon = app.tray().create_icon(std::move(options)); !icon)
    return std::unexpected(icon.error());

  if (auto registered = steps.register_shortcuts(app, inputs.settings); !registered)
    log->warn("Initial hotkey register: {}", registered.error());

  // At login the panel may come up after the program: it gets a short grace before
  // the program decides that this desktop shows no tray icons. A window hidden with no
  // tray could be shown again only by the shortcut, so it is shown then.
  const bool minimized = inputs.start_minimized;
  if (minimized) {
    if (auto window = app.get_window("main")) (void)window->hide();
  }
  app.tray().when_host(kTrayArrivalGrace, [&app, minimized](bool shown) {
    auto log = logging::logger(logging::kApp);
    log->info("{}", platform::tray_in_use_text(shown ? app.tray().host_kind()
                                                     : platform::TrayHost::Absent));
    if (!minimized || shown) return;
    log->info(
        "Not starting minimised: this desktop shows no tray icons (no StatusNotifier host and no "
        "XEmbed system tray came within {} s), so the window is shown",
        kTrayArrivalGrace.count());
    if (auto window = app.get_window("main")) {
      (void)window->show();
      (void)window->set_focus();
    }
  });

  steps.spawn_watcher(app);

  if (inputs.auto_start_engine) {
    if (auto state = app.try_state<AppState>()) {
      audio::EngineConfig engine;
      {
        std::lock_guard lock(state->settings_mutex);
        engine = state->settings.engine;
      }
      state->engine.config()->replace(engine);
      if (auto started = state->engine.start(); !started)
        log->warn("Auto-start failed: {}", started.error());
    }
    steps.rebuild_menu(app);
  }
  return {};
}

SetupInputs load_settings_and_state(
    Autostart& autostart, const std::function<std::shared_ptr<audio::Host>()>& make_host) {
  AppConfig loaded = load_config();
  if (auto synced = autostart.set_autostart(loaded.start_with_windows); !synced) {
    logging::logger(logging::kApp)->warn("autostart sync: {}", synced.error());
    loaded.start_with_windows = autostart.is_autostart_enabled();
  }
  auto state = std::make_shared<AppState>(make_host(), loaded.clone());
  // No engine thread exists yet, so the defaults are never read by the engine.
  state->engine.config()->replace(loaded.engine);
  const bool start_minimized = loaded.start_minimized;
  const bool auto_start_engine = loaded.auto_start_engine;
  return SetupInputs{std::move(loaded), std::move(state), start_minimized, auto_start_engine};
}

}  // namespace voxhaven
