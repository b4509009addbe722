// Quellora Voxhaven on Windows: start-up in the program's fixed order, then the event
// loop of the notification area. There is no window (the page needs the WebView2 SDK,
// which this build does not have): the program is driven from the tray icon's menu and
// the global shortcuts.

#include <windows.h>
#include <objbase.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/app_state.h"
#include "app/cable_setup.h"
#include "app/commands.h"
#include "app/hotkeys.h"
#include "app/setup.h"
#include "app/window_events.h"
#include "base/crash_report.h"
#include "base/logging.h"
#include "base/panic.h"
#include "platform/windows/autostart_registry.h"
#include "platform/windows/shell_open.h"
#include "platform/windows/shell_windows.h"
#include "platform/windows/wasapi_host.h"
#include "shell/app_builder.h"
#include "shell/framework_plugins.h"
#include "shell/process.h"
#include "shell/manifest.h"
#include "shell/resource_dir.h"

namespace {

using namespace voxhaven;

// Web addresses only, never a local file or program.
std::expected<void, std::string> open_web_address(const std::string& url) {
  if (!is_web_address(url))
    return std::unexpected("Refused to open " + url + ": only http and https addresses can be opened");
  return platform::open_web_address(url);
}

std::optional<std::filesystem::path> executable_path() {
  auto path = platform::RegistryAutostart::running_executable();
  if (!path) return std::nullopt;
  return std::filesystem::path(*path);
}

AppBuilder assemble(std::shared_ptr<AppState> state, std::shared_ptr<Autostart> autostart,
                    SetupInputs setup_inputs) {
  AppBuilder builder;
  builder.plugin(shell_plugin(open_web_address));
  builder.plugin(process_plugin());
  builder.on_shortcut(handle_hotkey);
  builder.manage(std::move(state));
  builder.manage(std::move(autostart));
  // The set-up handler's inputs are released as soon as it returns.
  auto inputs = std::make_shared<std::optional<SetupInputs>>(std::move(setup_inputs));
  builder.setup([inputs](AppHandle& app) -> std::expected<void, std::string> {
    if (!*inputs) return {};
    SetupInputs taken = std::move(**inputs);
    inputs->reset();
    return setup_app(app, std::move(taken));
  });
  // The commands answer a page; there is none here, but they are the program's and
  // stay wired for when a window comes.
  CommandPlatform commands{open_web_address,
                           std::make_shared<SetupPackageCable>(process::spawn_detached, executable_path)};
  builder.invoke_handler([commands](Invoke& call) { return dispatch_command(call, commands); });
  builder.on_window_event(handle_window_event);
  return builder;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  logging::setup(logging::config_from_environment());
  crash_report::set_app_version(kVersionText);
  crash_report::install_crash_hook();
  // The event-loop thread's apartment, as the shell's own calls expect it.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

  auto autostart = std::make_shared<platform::RegistryAutostart>();
  SetupInputs setup_inputs = load_settings_and_state(*autostart, [] { return platform::make_wasapi_host(); });
  auto state = setup_inputs.state;
  AppBuilder builder = assemble(std::move(state), std::move(autostart), std::move(setup_inputs));

  auto shell = platform::win::Shell::create(std::move(builder), {platform::resource_dir()});
  auto ran = shell->run();
  if (!ran) {
    if (ran.error().in_setup) panic(ran.error().message);
    panic("error while running Quellora Voxhaven: " + ran.error().message);
  }
  return *ran;
}
