#pragma once
// The window's commands: one dispatcher for the fourteen names, and the bodies of the
// engine, settings and driver commands. Every command runs to completion on the
// event-loop thread and answers its call exactly once.
//
// The settings commands copy the settings under the mutex, work on the copy with no
// lock held (start at login, shortcuts, engine, settings file) and store it back only
// when everything succeeded, so the stored settings never hold an unsaved change.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "app/app_state.h"
#include "app/cable_setup.h"
#include "app/command_args.h"
#include "settings/setup_hints.h"
#include "shell/app_handle.h"
#include "shell/framework_plugins.h"
#include "shell/command_handler.h"

namespace voxhaven {

// What the commands need beyond the application handle and its managed state (where
// they find `AppState` and the `Autostart` service).
struct CommandPlatform {
  // Opens an http(s) address in the user's browser.
  OpenAddress open_address;
  // How the virtual cable is set up here.
  std::shared_ptr<CableSetup> cable;
};

// True when the name is one of the fourteen commands; the call has then been answered.
// False leaves the call unanswered for the framework's not-found text.
bool dispatch_command(Invoke& call, const CommandPlatform& platform);

inline constexpr std::string_view kTipVirtualFound =
    "Virtual cable detected. Select it as Virtual Output below, then use the matching recording "
    "device in "
    "other apps (e.g. CABLE Output).";

// The bodies, callable on their own.
AppConfig get_config(AppHandle& app, AppState& state);
std::expected<audio::EngineStatus, std::string> start_engine(AppHandle& app, AppState& state);
audio::EngineStatus stop_engine(AppHandle& app, AppState& state);
std::expected<AppConfig, std::string> set_app_prefs(AppHandle& app, AppState& state,
                                                    const AppPrefsArgs& prefs);
std::expected<AppConfig, std::string> set_engine_config(AppHandle& app, AppState& state,
                                                        const audio::EngineConfig& engine);
// Without a virtual output the tip is the platform's (`VbCableTexts::no_virtual_tip`).
std::expected<SetupHints, std::string> get_setup_hints(audio::Host& host,
                                                       const VbCableTexts& texts);
std::expected<void, std::string> open_vb_cable_page(const OpenAddress& open);
std::string_view get_active_source_label(audio::ActiveSource source);
VbCableStatus get_vbcable_status(AppHandle& app, CableSetup& cable);
std::expected<std::string, std::string> install_vbcable(AppHandle& app, CableSetup& cable);

}  // namespace voxhaven
