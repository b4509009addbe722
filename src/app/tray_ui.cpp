/*
 * Turns the settings, the engine's status and the listed devices into a tray menu, and turns
 * clicks on that menu back into engine and settings changes. Handlers work on a copy of the
 * settings, store it back, and only then rebuild the menu, because make_menu reads the settings
 * from AppState again. What the current menu says is kept in `tray_menu_shown` under
 * `tray_menu_mutex`, so a status refresh can tell whether a new menu is needed. That mutex is
 * taken before `settings_mutex`, so code that holds the settings lock must not call into a menu
 * build.
 */
#include "app/tray_ui.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "engine/devices.h"
#include "settings/autostart.h"
#include "settings/records_json.h"
#include "settings/settings_file.h"

namespace voxhaven {
namespace {

using platform::CheckItem;
using platform::MenuEntry;
using platform::MenuItem;
using platform::Separator;
using platform::Submenu;

// These limits count characters as truncate_label does, the "…" included. The two title limits
// cover only the device part, not the fixed words in front of it.
constexpr std::size_t kDeviceLabel = 48;
constexpr std::size_t kVirtualDeviceLabel = 44;
constexpr std::size_t kMicTitleLabel = 28;
constexpr std::size_t kOutputTitleLabel = 24;

// Status dot colours, RGBA.
constexpr std::uint8_t kRim[4] = {15, 23, 42, 180};
constexpr std::uint8_t kLive[4] = {132, 204, 22, 255};
constexpr std::uint8_t kIdle[4] = {107, 114, 128, 255};

auto log() { return logging::logger(logging::kTrayUi); }

// The lock lasts only for the clone, so callers can save files, list devices or restart the engine
// without holding it.
AppConfig settings_copy(const AppState& state) {
  std::lock_guard lock(state.settings_mutex);
  return state.settings.clone();
}

// Replaces the settings as a whole, so `settings` has to be a complete configuration that started
// from settings_copy.
void store_settings(AppState& state, const AppConfig& settings) {
  std::lock_guard lock(state.settings_mutex);
  state.settings = settings.clone();
}

void stop_engine(AppState& state) {
  std::lock_guard lock(state.engine.control_lock());
  state.engine.stop();
}

// Takes a new status at the moment of the call, so it belongs after the start or stop whose
// outcome the window should see.
void emit_status(AppHandle& app, AppState& state) {
  app.emit("engine-status", to_json(state.engine.status()));
}

void show_main_window(AppHandle& app) {
  auto window = app.get_window("main");
  if (!window) return;
  (void)window->show();
  (void)window->set_focus();
}

// One device submenu: a check item per listed device, or the disabled placeholder.
Submenu device_submenu(std::string id, std::string title, std::string_view kind,
                       const std::vector<audio::DeviceInfo>& devices, const std::string& chosen,
                       bool outputs) {
  Submenu submenu{std::move(id), std::move(title), true, {}};
  for (const auto& device : devices) {
    // A virtual output is cut to 44 characters before the 11-character mark is added, so the mark
    // survives however long the name is; such an entry can reach 55 characters.
    std::string text = outputs && device.is_virtual
                           ? truncate_label(device.name, kVirtualDeviceLabel) + "  [virtual]"
                           : truncate_label(device.name, kDeviceLabel);
    // The check mark compares ids exactly. A chosen device that is not listed leaves every entry
    // unchecked.
    submenu.entries.emplace_back(
        CheckItem{device_menu_id(kind, device.id), std::move(text), true, device.id == chosen});
  }
  // The placeholder's id has no colon, for example "prio_empty", and handle_menu_event names these
  // ids so that they never reach choose_device.
  if (devices.empty()) {
    submenu.entries.emplace_back(CheckItem{std::string(kind) + "_empty",
                                           outputs ? "(no output devices)" : "(no input devices)",
                                           false, false});
  }
  return submenu;
}

// The settings field that a device entry of this kind chooses, or null.
std::string* device_field(AppConfig& settings, std::string_view kind) {
  // The kinds are the same words make_menu passes to device_submenu as id prefixes; a new submenu
  // needs its word in both places. The pointer leads into `settings` and lives no longer than it
  // does.
  if (kind == "prio") return &settings.engine.priority_input_id;
  if (kind == "sec") return &settings.engine.secondary_input_id;
  if (kind == "out") return &settings.engine.output_id;
  return nullptr;
}

void toggle_engine(AppState& state, AppHandle& app) {
  if (state.engine.status().running) {
    stop_engine(state);
  } else {
    // The engine gets the stored settings before it starts, so device choices made while it was
    // stopped take effect now.
    const auto engine = settings_copy(state).engine;
    state.engine.config()->replace(engine);
    // A failed start is only logged; the refresh and the event below then report whatever state
    // the engine is really in.
    if (auto started = state.engine.start(); !started) {
      log()->warn("start from tray: {}", started.error());
    }
  }
  refresh_tray_status(app);
  emit_status(app, state);
}

void toggle_autostart(AppState& state, AppHandle& app) {
  AppConfig settings = settings_copy(state);
  const bool before = settings.start_with_windows;
  settings.start_with_windows = !before;
  // Without a managed Autostart the toggle becomes an ordinary error and takes the same way back
  // as a refused change.
  auto autostart = app.try_state<Autostart>();
  auto changed =
      autostart
          ? autostart->set_autostart(settings.start_with_windows)
          : std::expected<void, std::string>(std::unexpected("start at login is not available"));
  // The system setting changes first and the file is written only if that worked, so a refused
  // change never reaches the disk.
  if (!changed) {
    log()->warn("autostart toggle: {}", changed.error());
    settings.start_with_windows = before;
  } else if (auto saved = save_config(settings); !saved) {
    log()->warn("save config: {}", saved.error());
  }
  store_settings(state, settings);
  app.emit("config-changed", to_json(settings));
  // Runs after a failure too, so that the check mark follows the stored value again.
  rebuild_tray_menu(app);
}

void choose_device(AppState& state, AppHandle& app, std::string_view menu_id) {
  // Ids come from the desktop's menu service: anything that does not decode to a
  // device name is dropped without a word.
  auto choice = parse_device_menu_id(menu_id);
  if (!choice) return;
  AppConfig settings = settings_copy(state);
  std::string* field = device_field(settings, choice->kind);
  // An unknown kind or the device already in use changes nothing, but the menu is rebuilt so that
  // its check marks agree with the settings whatever the click did to them.
  if (!field || *field == choice->device_id) {
    rebuild_tray_menu(app);
    return;
  }
  *field = std::move(choice->device_id);
  // Has to come before the restart below, which is to run with the new device.
  state.engine.config()->replace(settings.engine);
  // When saving fails the choice still holds for this run, because it is stored in memory
  // regardless.
  if (auto saved = save_config(settings); !saved) log()->warn("save config: {}", saved.error());
  store_settings(state, settings);
  // Only a running engine is restarted; choosing a device never starts a stopped one.
  if (state.engine.status().running) {
    stop_engine(state);
    if (auto started = state.engine.start(); !started) {
      log()->warn("restart after device change: {}", started.error());
    }
  }
  app.emit("config-changed", to_json(settings));
  emit_status(app, state);
  rebuild_tray_menu(app);
}

}  // namespace

namespace {

// Used both to record a menu and to test whether it is current, so the two sides compare the same
// text.
AppState::TrayMenuShown menu_shows(bool running, audio::ActiveSource source) {
  return {running, tray_status_line(running, source)};
}

// The whole menu and what its state lines show.
std::pair<platform::Menu, AppState::TrayMenuShown> make_menu(AppState& state) {
  const AppConfig settings = settings_copy(state);
  const bool running = state.engine.status().running;
  const audio::ActiveSource source = state.engine.status().active_source;
  // A failed listing counts as an empty one and ends up as the disabled placeholder, so the menu
  // can still be built.
  const auto inputs =
      audio::list_input_devices(state.engine.host()).value_or(std::vector<audio::DeviceInfo>{});
  const auto outputs =
      audio::list_output_devices(state.engine.host()).value_or(std::vector<audio::DeviceInfo>{});
  const auto& engine = settings.engine;

  platform::Menu menu;
  auto& entries = menu.entries;
  entries.reserve(11);
  entries.emplace_back(MenuItem{"status_info", tray_status_line(running, source), false});
  entries.emplace_back(Separator{});
  entries.emplace_back(MenuItem{"show", "Show window", true});
  entries.emplace_back(MenuItem{"toggle", running ? "Stop switcher" : "Start switcher", true});
  // The title comes from the id in the settings, not from the list, so it still names a chosen
  // device that is unplugged.
  entries.emplace_back(device_submenu(
      "sub_prio", "Priority mic \u00B7 " + truncate_label(engine.priority_input_id, kMicTitleLabel),
      "prio", inputs, engine.priority_input_id, false));
  entries.emplace_back(device_submenu(
      "sub_sec", "Fallback mic \u00B7 " + truncate_label(engine.secondary_input_id, kMicTitleLabel),
      "sec", inputs, engine.secondary_input_id, false));
  entries.emplace_back(device_submenu(
      "sub_out", "Virtual output \u00B7 " + truncate_label(engine.output_id, kOutputTitleLabel),
      "out", outputs, engine.output_id, true));
  entries.emplace_back(Separator{});
  entries.emplace_back(CheckItem{std::string(kAutostartEntryId), std::string(kAutostartEntryText),
                                 true, settings.start_with_windows});
  entries.emplace_back(MenuItem{"refresh_tray", "Refresh devices", true});
  entries.emplace_back(MenuItem{"quit", "Quit", true});
  return {std::move(menu), menu_shows(running, source)};
}

// A new menu on the icon; remembers what it shows only once it is in place, so that a
// menu that could not be set is tried again at the next status change. The mutex
// keeps builds from the watcher and the event loop in order.
void put_new_menu(AppHandle& app, AppState& state) {
  std::lock_guard lock(state.tray_menu_mutex);
  auto [menu, shows] = make_menu(state);
  auto icon = app.tray().find_icon(kTrayIconId);
  // Without an icon the new menu is dropped and the remembered state stays as it was.
  if (!icon) return;
  if (auto set = icon->set_menu(std::move(menu)); set) {
    state.tray_menu_shown = std::move(shows);
  } else {
    // An empty optional equals no state, so the next refresh_tray_status finds the menu outdated
    // and builds another.
    state.tray_menu_shown.reset();
  }
}

void refresh_tooltip_and_icon(AppHandle& app, platform::TrayIcon& icon,
                              const audio::EngineStatus& status) {
  (void)icon.set_tooltip(tray_tooltip(status.running, status.active_source));
  if (auto image = make_tray_icon(app, status.running)) (void)icon.set_image(std::move(*image));
}

}  // namespace

// Records the state before the menu is on an icon, so a later refresh with the same state does not
// build a second one.
std::expected<platform::Menu, std::string> build_tray_menu(AppHandle&, AppState& state) {
  std::lock_guard lock(state.tray_menu_mutex);
  auto [menu, shows] = make_menu(state);
  state.tray_menu_shown = std::move(shows);
  return std::move(menu);
}

std::expected<platform::TrayImage, std::string> make_tray_icon(AppHandle& app, bool live) {
  const std::optional<WindowIcon> icon = app.default_window_icon();
  if (!icon) return std::unexpected("no default icon");
  platform::TrayImage image{{icon->rgba.begin(), icon->rgba.end()}, icon->width, icon->height};
  const std::int64_t w = image.width;
  const std::int64_t h = image.height;
  // An icon without area, or with fewer pixels than its size claims, comes back without a dot.
  // Dividing instead of multiplying width by height keeps the test from overflowing.
  if (w == 0 || h == 0 ||
      image.rgba.size() / 4 / static_cast<std::uint64_t>(w) < static_cast<std::uint64_t>(h)) {
    return image;
  }
  // The radius is a fifth of the shorter side, at least 3. A 32x32 icon gives r = 6 and centre
  // (25, 25), so the dot spans 19 to 31 and touches the right and bottom edges. In a tiny icon the
  // centre can go below zero, hence signed numbers and the clamped loops.
  const std::int64_t r = std::max<std::int64_t>(std::min(w, h) / 5, 3);
  const std::int64_t cx = w - 1 - r;
  const std::int64_t cy = h - 1 - r;
  const std::uint8_t* inner = live ? kLive : kIdle;
  // Only the dot's bounding box can hold dot pixels.
  for (std::int64_t y = std::max<std::int64_t>(cy - r, 0); y <= std::min(cy + r, h - 1); ++y) {
    for (std::int64_t x = std::max<std::int64_t>(cx - r, 0); x <= std::min(cx + r, w - 1); ++x) {
      const std::int64_t d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
      if (d2 > r * r) continue;
      const auto at = static_cast<std::size_t>((y * w + x) * 4);
      if (at + 4 > image.rgba.size()) continue;
      // The outermost pixel ring is the rim: with r = 6, squared distances 26 to 36 get kRim and
      // those up to 25 the status colour.
      const std::uint8_t* colour = d2 > (r - 1) * (r - 1) ? kRim : inner;
      std::copy(colour, colour + 4, image.rgba.begin() + static_cast<std::ptrdiff_t>(at));
    }
  }
  return image;
}

void refresh_tray_status(AppHandle& app) {
  auto state = app.try_state<AppState>();
  if (!state) return;
  auto icon = app.tray().find_icon(kTrayIconId);
  if (!icon) return;
  const audio::EngineStatus status = state->engine.status();
  refresh_tooltip_and_icon(app, *icon, status);
  // The menu's first line and its start/stop entry must say what the entry does now.
  bool menu_current = false;
  {
    // The lock ends with this block because put_new_menu takes the same mutex.
    std::lock_guard lock(state->tray_menu_mutex);
    menu_current = state->tray_menu_shown == menu_shows(status.running, status.active_source);
  }
  if (!menu_current) put_new_menu(app, *state);
}

void rebuild_tray_menu(AppHandle& app) {
  auto state = app.try_state<AppState>();
  if (!state) return;
  put_new_menu(app, *state);
  auto icon = app.tray().find_icon(kTrayIconId);
  if (!icon) return;
  refresh_tooltip_and_icon(app, *icon, state->engine.status());
}

bool StatusWatcher::check(AppHandle& app) {
  auto state = app.try_state<AppState>();
  if (!state) return false;
  audio::EngineStatus status = state->engine.status();
  // The initial memory is a stopped engine, so nothing is reported until it first leaves that
  // state.
  if (status.running == running_ && status.active_source == source_) return false;
  refresh_tray_status(app);
  app.emit("engine-status", to_json(status));
  // Remembers the snapshot compared above, not the later one the refresh took, so a change in
  // between is noticed at the next check.
  running_ = status.running;
  source_ = status.active_source;
  return true;
}

void handle_menu_event(AppState& state, AppHandle& app, const platform::MenuEvent& event) {
  const std::string_view id = event.id;
  if (id == "show") {
    show_main_window(app);
  } else if (id == "quit") {
    // The engine is stopped before the exit is requested.
    stop_engine(state);
    app.exit(0);
  } else if (id == "toggle") {
    toggle_engine(state, app);
  } else if (id == "refresh_tray") {
    rebuild_tray_menu(app);
  } else if (id == kAutostartEntryId) {
    toggle_autostart(state, app);
  } else if (id == "status_info" || id == "prio_empty" || id == "sec_empty" || id == "out_empty") {
    // Informational entries.
  } else {
    // Every id not named above is tried as a device entry; one that does not parse has no effect.
    choose_device(state, app, id);
  }
}

void handle_menu_event(AppHandle& app, const platform::MenuEvent& event) {
  if (auto state = app.try_state<AppState>()) {
    handle_menu_event(*state, app, event);
  } else if (event.id == "show") {
    show_main_window(app);
  } else if (event.id == "quit") {
    app.exit(0);
  }
}

void handle_tray_icon_event(AppHandle& app, const platform::TrayIconEvent& event) {
  // Acting on the release alone opens the window once per click, not on press and release both.
  if (event.kind == platform::TrayIconEventKind::Click &&
      event.button == platform::MouseButton::Left &&
      event.button_state == platform::MouseButtonState::Up) {
    show_main_window(app);
  }
}

}  // namespace voxhaven
