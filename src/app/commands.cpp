/*
 * Carries out the window's commands and answers each call through its resolver. dispatch_command
 * matches the name, fetches the shared state where needed, reads the arguments and calls one
 * function per command. Those that change settings work on a copy: they check the input, apply it,
 * save the file, and only then store the copy in the shared state and update the tray. The
 * settings mutex is held just for copying in or out, so engine, file and tray calls run without
 * it.
 */
#include "app/commands.h"

#include <mutex>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/hotkeys.h"
#include "app/tray_ui.h"
#include "base/file_io.h"
#include "base/logging.h"
#include "engine/devices.h"
#include "settings/autostart.h"
#include "settings/records_json.h"
#include "settings/settings_file.h"
#include "shell/invoke.h"

namespace voxhaven {
namespace {

// The caller gets its own record, to edit and save without holding the mutex.
AppConfig copy_settings(AppState& state) {
  std::lock_guard lock(state.settings_mutex);
  return state.settings.clone();
}

// Replaces the whole record, so it is called only with a complete configuration that has already
// been saved.
void store_settings(AppState& state, const AppConfig& config) {
  std::lock_guard lock(state.settings_mutex);
  state.settings = config.clone();
}

template <typename Record>
nlohmann::json body(const Record& record) {
  return json_text_result(to_json(record));
}

void answer(Invoke& call, std::expected<nlohmann::json, std::string> result) {
  call.resolver.answer(std::move(result));
}

template <typename Record>
void answer_record(Invoke& call, const std::expected<Record, std::string>& result) {
  if (result) {
    call.resolver.resolve(body(*result));
  } else {
    call.resolver.reject(result.error());
  }
}

// A listing that failed counts as no devices.
template <typename List>
std::vector<audio::DeviceInfo> or_empty(List listed) {
  return listed ? std::move(*listed) : std::vector<audio::DeviceInfo>{};
}

}  // namespace

// Reports the actual autostart registration where that service exists, as it can differ from the
// saved preference. Only the returned copy is altered.
AppConfig get_config(AppHandle& app, AppState& state) {
  AppConfig copy = copy_settings(state);
  // Asked after the mutex is released; the stored settings keep their value.
  if (auto autostart = app.try_state<Autostart>())
    copy.start_with_windows = autostart->is_autostart_enabled();
  return copy;
}

// The engine is given the current settings before it starts, so it opens the devices chosen last.
// The tray is refreshed only after a successful start; a failure returns the engine's error text.
std::expected<audio::EngineStatus, std::string> start_engine(AppHandle& app, AppState& state) {
  audio::EngineConfig engine;
  {
    std::lock_guard lock(state.settings_mutex);
    engine = state.settings.engine;
  }
  state.engine.config()->replace(engine);
  if (auto started = state.engine.start(); !started) return std::unexpected(started.error());
  refresh_tray_status(app);
  return state.engine.status();
}

audio::EngineStatus stop_engine(AppHandle& app, AppState& state) {
  {
    // The engine's control lock covers the stop alone and is released at the end of this block,
    // before the tray refresh and the status query.
    std::lock_guard lock(state.engine.control_lock());
    state.engine.stop();
  }
  refresh_tray_status(app);
  return state.engine.status();
}

std::expected<AppConfig, std::string> set_app_prefs(AppHandle& app, AppState& state,
                                                    const AppPrefsArgs& prefs) {
  // Checked ahead of every other step, so keybinds that are refused leave autostart, hotkeys and
  // the file as they were.
  if (prefs.keybinds) {
    if (auto bounded = check_shortcuts(*prefs.keybinds); !bounded)
      return std::unexpected(bounded.error());
  }
  AppConfig copy = copy_settings(state);
  if (prefs.auto_start_engine) copy.auto_start_engine = *prefs.auto_start_engine;
  if (prefs.start_minimized) copy.start_minimized = *prefs.start_minimized;
  if (prefs.minimize_to_tray) copy.minimize_to_tray = *prefs.minimize_to_tray;
  // A failed change of the autostart entry ends the call with nothing saved. Without an autostart
  // service the preference is still recorded.
  if (prefs.start_with_windows) {
    if (auto autostart = app.try_state<Autostart>()) {
      if (auto set = autostart->set_autostart(*prefs.start_with_windows); !set)
        return std::unexpected(set.error());
    }
    copy.start_with_windows = *prefs.start_with_windows;
  }
  if (prefs.keybinds) {
    // Compared before the copy is overwritten. A page that sends the same two shortcuts along with
    // another preference causes no new hotkey registration.
    const bool changed = prefs.keybinds->toggle_engine != copy.keybinds.toggle_engine ||
                         prefs.keybinds->show_window != copy.keybinds.show_window;
    copy.keybinds = *prefs.keybinds;
    if (changed) {
      if (auto registered = register_hotkeys(app, copy); !registered) {
        logging::logger(logging::kApp)->warn("hotkey re-register: {}", registered.error());
        return std::unexpected(registered.error());
      }
    }
  }
  // Saved before it is stored, so a failed write leaves the settings in memory unchanged.
  if (auto saved = save_config(copy); !saved) return std::unexpected(saved.error());
  store_settings(state, copy);
  rebuild_tray_menu(app);
  return copy;
}

std::expected<AppConfig, std::string> set_engine_config(AppHandle& app, AppState& state,
                                                        const audio::EngineConfig& engine) {
  // Refused before anything changes: neither the engine nor the file sees it.
  if (auto bounded = check_device_ids(engine); !bounded) return std::unexpected(bounded.error());
  AppConfig copy = copy_settings(state);
  // Must be worked out while `copy` still holds the old engine section; after the assignment below
  // the ids would always be equal.
  const bool device_changed = engine.priority_input_id != copy.engine.priority_input_id ||
                              engine.secondary_input_id != copy.engine.secondary_input_id ||
                              engine.output_id != copy.engine.output_id;
  copy.engine = engine;
  // A running engine takes the numbers from its next block, the devices at its next open.
  state.engine.config()->replace(engine);
  if (auto saved = save_config(copy); !saved) return std::unexpected(saved.error());
  store_settings(state, copy);
  // A different device id calls for a rebuilt menu; a change of the other values only refreshes
  // the status.
  if (device_changed) {
    rebuild_tray_menu(app);
  } else {
    refresh_tray_status(app);
  }
  return copy;
}

// A failed listing is returned as an error here, unlike in get_vbcable_status, so the page is not
// told that no virtual output exists when the devices could not be read.
std::expected<SetupHints, std::string> get_setup_hints(audio::Host& host,
                                                       const VbCableTexts& texts) {
  auto outputs = audio::list_output_devices(host);
  if (!outputs) return std::unexpected(outputs.error());
  SetupHints hints;
  hints.virtual_outputs = audio::filter_virtual_devices(std::move(*outputs));
  hints.has_virtual_output = !hints.virtual_outputs.empty();
  hints.tip = hints.has_virtual_output ? std::string(kTipVirtualFound) : texts.no_virtual_tip;
  return hints;
}

std::expected<void, std::string> open_vb_cable_page(const OpenAddress& open) {
  // Calling an empty std::function would throw, so a missing opener becomes an error text.
  if (!open) return std::unexpected("Failed to open URL: no browser opener");
  if (auto opened = open(std::string(kVendorCablePage)); !opened)
    return std::unexpected("Failed to open URL: " + opened.error());
  return {};
}

std::string_view get_active_source_label(audio::ActiveSource source) {
  switch (source) {
    case audio::ActiveSource::Priority: return "Priority mic";
    case audio::ActiveSource::Secondary: return "Fallback mic";
    case audio::ActiveSource::Silence: return "Silence";
    case audio::ActiveSource::Stopped: return "Stopped";
  }
  // Reached only by a value outside the enumerators; the switch has no default, which lets a
  // compiler warn when a new source is not handled.
  return "Stopped";
}

// Detected devices settle the question: the pending marker is deleted and reported as absent. With
// none detected, the marker's presence on disk is what gets reported. A failed listing or absent
// application state also counts as none detected, so the marker then stays in place.
VbCableStatus get_vbcable_status(AppHandle& app, CableSetup& cable) {
  std::vector<std::string> detected;
  if (auto state = app.try_state<AppState>()) {
    auto outputs = or_empty(audio::list_output_devices(state->engine.host()));
    auto inputs = or_empty(audio::list_input_devices(state->engine.host()));
    detected = detected_vbcable_devices(std::move(outputs), std::move(inputs));
  }
  std::optional<std::filesystem::path> marker;
  if (!detected.empty()) {
    if (marker = vbcable_pending_marker_path(); marker) {
      std::error_code ignored;
      // The error code keeps a failed removal from throwing; a marker that is already gone is no
      // error at all.
      std::filesystem::remove(*marker, ignored);
    }
  }
  std::optional<std::string> setup = cable.find_setup(app);
  bool marker_present = false;
  if (detected.empty()) {
    if (marker = vbcable_pending_marker_path(); marker) {
      std::error_code ignored;
      marker_present = std::filesystem::is_regular_file(*marker, ignored);
    }
  }
  return build_vbcable_status(std::move(detected), std::move(setup), marker_present, cable.texts());
}

std::expected<std::string, std::string> install_vbcable(AppHandle& app, CableSetup& cable) {
  auto done = cable.install(app);
  // A failed set-up returns before the marker is written, so it does not show as pending.
  if (!done) return done;
  // Until the cable's endpoints show, the status says a set-up is under way.
  if (auto marker = vbcable_pending_marker_path()) (void)file_io::replace_file(*marker, "1", 0644);
  return done;
}

// False means the name is not one of these commands and the call is still unanswered. True means
// the resolver has been given its one answer, whether a result or an error.
bool dispatch_command(Invoke& call, const CommandPlatform& platform) {
  const std::optional<CommandId> id = match_command(call.command);
  if (!id) return false;
  const std::string_view name = command_name(*id);

  std::shared_ptr<AppState> state;
  // Tested before the arguments are read, so a call with both faults reports the missing state.
  // The shared pointer also keeps the state alive until the command has finished.
  if (command_uses_state(*id)) {
    if (call.app) state = call.app->try_state<AppState>();
    if (!state) {
      call.resolver.reject(state_missing(name));
      return true;
    }
  }
  auto args = read_command_args(*id, call.payload);
  if (!args) {
    call.resolver.reject(args.error());
    return true;
  }
  AppHandle* app = call.app;
  // Only a shell without the application state or a cable set-up gets here.
  auto no_app = [&] {
    call.resolver.reject("Command " + std::string(name) + " is not available here");
  };

  using enum CommandId;
  switch (*id) {
    // Dereferencing `app` needs no check in the cases that use `state`: a state was found only
    // through a non-null app, and its absence has already returned.
    case GetConfig: call.resolver.resolve(body(get_config(*app, *state))); break;
    case GetStatus: call.resolver.resolve(body(state->engine.status())); break;
    case ListInputs:
    case ListOutputs: {
      // These commands are not marked as using the state, so it is fetched here, and its absence
      // gives the not-available text.
      auto host = app ? app->try_state<AppState>() : nullptr;
      if (!host) {
        no_app();
        break;
      }
      auto listed = *id == ListInputs ? audio::list_input_devices(host->engine.host())
                                      : audio::list_output_devices(host->engine.host());
      if (listed) {
        call.resolver.resolve(json_text_result(to_json(*listed)));
      } else {
        call.resolver.reject(listed.error());
      }
      break;
    }
    case StartEngine: answer_record(call, start_engine(*app, *state)); break;
    case StopEngine: call.resolver.resolve(body(stop_engine(*app, *state))); break;
    case SetAppPrefs:
      // read_command_args returned this alternative for the same id; if the two switches
      // disagreed, std::get would throw.
      answer_record(call, set_app_prefs(*app, *state, std::get<AppPrefsArgs>(*args)));
      break;
    case SetEngineConfig:
      answer_record(call, set_engine_config(*app, *state, std::get<audio::EngineConfig>(*args)));
      break;
    case GetSetupHints: {
      auto host = app ? app->try_state<AppState>() : nullptr;
      if (!host) {
        no_app();
        break;
      }
      // Without a cable set-up the hints still work, falling back on the vendor's texts.
      answer_record(
          call, get_setup_hints(host->engine.host(),
                                platform.cable ? platform.cable->texts() : vendor_driver_texts()));
      break;
    }
    case InstallVbcable: {
      if (!app || !platform.cable) {
        no_app();
        break;
      }
      auto done = install_vbcable(*app, *platform.cable);
      answer(call, done ? std::expected<nlohmann::json, std::string>(nlohmann::json(*done))
                        : std::unexpected(done.error()));
      break;
    }
    case GetVbcableStatus:
      if (!app || !platform.cable) {
        no_app();
        break;
      }
      call.resolver.resolve(body(get_vbcable_status(*app, *platform.cable)));
      break;
    case OpenVbCablePage:
      if (auto opened = open_vb_cable_page(platform.open_address); opened) {
        call.resolver.resolve(nullptr);
      } else {
        call.resolver.reject(opened.error());
      }
      break;
    case GetDefaultKeybinds: call.resolver.resolve(body(default_keybinds())); break;
    case GetActiveSourceLabel:
      call.resolver.resolve(
          std::string(get_active_source_label(std::get<audio::ActiveSource>(*args))));
      break;
  }
  return true;
}

}  // namespace voxhaven
