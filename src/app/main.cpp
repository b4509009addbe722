// Quellora Voxhaven: start-up in a fixed order, then the event loop.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include <gtk/gtk.h>

#include "app/app_state.h"
#include "app/commands.h"
#include "app/hotkeys.h"
#include "app/setup.h"
#include "app/web_opener.h"
#include "base/paths.h"
#include "platform/linux/cable_setup_pulse.h"
#include "platform/pipewire/host_choice.h"
#include "shell/context_thread.h"
#include "base/crash_report.h"
#include "shell/framework_plugins.h"
#include "base/logging.h"
#include "shell/manifest.h"
#include "base/panic.h"
#include "shell/app_builder.h"
#include "platform/gtk/shell.h"
#include "platform/linux/autostart_xdg.h"
#include "platform/linux/http_client_curl.h"
#include "platform/linux/installer_linux.h"
#include "shell/process.h"
#include "shell/resource_dir.h"
#include "shell/updater_plugin.h"
#include "update/install_plan.h"
#include "app/window_events.h"

namespace {

using namespace voxhaven;

// WebKitWebDriver may drive the window only when asked for at start.
bool automation_requested() {
  const char* value = std::getenv("VOXHAVEN_AUTOMATION");
  return value && std::string_view(value) == "1";
}

// The browser opener of the page's shell service and of the driver page: web
// addresses only, never a local file or program.
std::expected<void, std::string> open_web_address(const std::string& url) {
  if (!is_web_address(url))
    return std::unexpected("Refused to open " + url +
                           ": only http and https addresses can be opened");
  return open_with_xdg_open(url, process::spawn_detached);
}

// The installed layout this program runs from, nothing for a build tree.
std::optional<update::InstallLayout> installed_layout() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::nullopt : update::layout_of_executable(exe);
}

AppBuilder assemble(std::shared_ptr<AppState> state, std::shared_ptr<Autostart> autostart,
                    SetupInputs setup_inputs) {
  AppBuilder builder;
  builder.plugin(shell_plugin(open_web_address));
  builder.plugin(updater_plugin(
      std::make_shared<platform::CurlHttpClient>(platform::CurlOptions{
          .ca_file = std::nullopt, .user_agent = "quellora-voxhaven/" + std::string(kVersionText)}),
      std::make_shared<platform::LinuxInstaller>(installed_layout())));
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
  CommandPlatform commands{open_web_address,
                           std::make_shared<platform::PulseCableSetup>(paths::config_home())};
  builder.invoke_handler([commands](Invoke& call) { return dispatch_command(call, commands); });
  builder.on_window_event(handle_window_event);
  return builder;
}

}  // namespace

int main(int argc, char** argv) {
  logging::setup(logging::config_from_environment());
  crash_report::set_app_version(kVersionText);
  crash_report::install_crash_hook();
  // An update cut off by a crash or a power loss is finished before anything reads
  // the resource folder; then the new program starts in place of this one.
  if (auto layout = installed_layout()) {
    auto finished = platform::finish_interrupted_install(*layout);
    if (!finished) {
      logging::logger(logging::kApp)->warn("update: {}", finished.error());
    } else if (*finished) {
      logging::logger(logging::kApp)->info("update: finished an interrupted install; restarting");
      logging::logger(logging::kApp)->warn("update: {}", process::restart_self());
    }
  }

  auto autostart = std::make_shared<platform::XdgAutostart>();
  SetupInputs setup_inputs = load_settings_and_state(*autostart, [] { return audio::make_host(); });
  auto state = setup_inputs.state;
  AppBuilder builder = assemble(std::move(state), std::move(autostart), std::move(setup_inputs));

  std::optional<Manifest> manifest = run_generated_context(generated_context);
  if (!manifest) {
    std::fprintf(stderr,
                 "quellora-voxhaven: the generated application context failed during creation\n");
    return 101;
  }

  if (!gtk_init_check(&argc, &argv))
    panic("error while running Quellora Voxhaven: cannot open the display");
  auto shell = gtk::Shell::create(std::move(builder), std::move(*manifest),
                                  {.automation = automation_requested(),
                                   .resource_dir = platform::resource_dir(),
                                   .open_in_browser = {}});
  auto ran = shell->run();
  if (!ran) {
    if (ran.error().in_setup) panic(ran.error().message);
    panic("error while running Quellora Voxhaven: " + ran.error().message);
  }
  return *ran;
}
