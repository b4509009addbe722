// Quellora Voxhaven on Windows, the composition root: start-up in the program's fixed
// order, the event loop of the notification area, then the program's threads ended in
// order before the process ends. There is no window (the page needs the WebView2 SDK,
// which this build does not have): the program is driven from the tray icon's menu and
// the global shortcuts.

#include <windows.h>
#include <objbase.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/cable_setup.h"
#include "app/program.h"
#include "app/setup.h"
#include "base/crash_report.h"
#include "base/logging.h"
#include "platform/windows/autostart_registry.h"
#include "platform/windows/shell_open.h"
#include "platform/windows/shell_windows.h"
#include "platform/windows/wasapi_host.h"
#include "program/test_hooks.h"
#include "shell/process.h"
#include "shell/resource_dir.h"

namespace {

using namespace voxhaven;

std::optional<std::filesystem::path> executable_path() {
  auto path = platform::RegistryAutostart::running_executable();
  if (!path) return std::nullopt;
  return std::filesystem::path(*path);
}

// The application state and the program's threads, for the rest of the process: a
// global that is never destroyed, so nothing of ours is freed under a thread that
// outlives wWinMain.
ProgramLifetime* lifetime = nullptr;

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  hold_exit_if_asked();
  logging::setup(logging::config_from_environment());
  crash_report::set_app_version(kVersionText);
  crash_report::install_crash_hook();
  // The event-loop thread's apartment, as the shell's own calls expect it.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

  auto autostart = std::make_shared<platform::RegistryAutostart>();
  SetupInputs setup_inputs = load_settings_and_state(
      *autostart, [] { return with_test_hooks(platform::make_wasapi_host()); });
  lifetime = new ProgramLifetime(setup_inputs.state);
  // The commands answer a page; there is none here, but they are the program's and
  // stay wired for when a window comes.
  ProgramServices services{
      .open_web_address = platform::open_web_address,
      .cable = std::make_shared<SetupPackageCable>(process::spawn_detached, executable_path),
      .plugins = {}};
  AppBuilder builder =
      assemble(std::move(setup_inputs), std::move(autostart), std::move(services), *lifetime);

  std::shared_ptr<platform::win::Shell> shell =
      platform::win::Shell::create(std::move(builder), {platform::resource_dir()});
  return run_until_quit(std::move(shell), *lifetime);
}
