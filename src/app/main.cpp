// Quellora Voxhaven: start-up in a fixed order, then the event loop.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <gtk/gtk.h>

#include "app/app_state.h"
#include "pulse/pulse_host.h"
#include "shell/context_thread.h"
#include "base/crash_report.h"
#include "shell/framework_plugins.h"
#include "base/logging.h"
#include "shell/manifest.h"
#include "base/panic.h"
#include "shell/app_builder.h"
#include "platform/gtk/shell.h"
#include "platform/linux/autostart_xdg.h"
#include "shell/process.h"
#include "shell/resource_dir.h"
#include "settings/settings_file.h"
#include "app/window_events.h"

namespace {

using namespace voxhaven;

// WebKitWebDriver may drive the window only when asked for at start.
bool automation_requested() {
  const char* value = std::getenv("VOXHAVEN_AUTOMATION");
  return value && std::string_view(value) == "1";
}

AppBuilder assemble(std::shared_ptr<AppState> state) {
  AppBuilder builder;
  builder.plugin(shell_plugin([](const std::string& url) {
    return process::spawn_detached("xdg-open", {url});
  }));
  // The update client's plugin goes here.
  builder.plugin(process_plugin());
  // The global-shortcut service goes here (its handler is the hotkey handler).
  builder.manage(std::move(state));
  // The set-up handler and the command dispatcher go here.
  builder.on_window_event(handle_window_event);
  return builder;
}

}  // namespace

int main(int argc, char** argv) {
  logging::setup(logging::config_from_environment());
  crash_report::set_app_version(kVersionText);
  crash_report::install_crash_hook();

  AppConfig loaded = load_config();
  platform::XdgAutostart autostart;
  if (auto synced = autostart.set_autostart(loaded.start_with_windows); !synced) {
    logging::logger(logging::kApp)->warn("autostart sync: {}", synced.error());
    loaded.start_with_windows = autostart.is_autostart_enabled();
  }

  auto state = std::make_shared<AppState>(audio::make_pulse_host(), loaded.clone());
  // No engine thread exists yet, so the defaults are never read by the engine.
  state->engine.config()->replace(loaded.engine);

  AppBuilder builder = assemble(state);

  std::optional<Manifest> manifest = run_generated_context(generated_context);
  if (!manifest) {
    std::fprintf(stderr, "quellora-voxhaven: the generated application context failed during creation\n");
    return 101;
  }

  if (!gtk_init_check(&argc, &argv))
    panic("error while running Quellora Voxhaven: cannot open the display");
  auto shell = gtk::Shell::create(std::move(builder), std::move(*manifest),
                                  {.automation = automation_requested(), .resource_dir = platform::resource_dir(),
                                   .open_in_browser = {}});
  auto ran = shell->run();
  if (!ran) {
    if (ran.error().in_setup) panic(ran.error().message);
    panic("error while running Quellora Voxhaven: " + ran.error().message);
  }
  return *ran;
}
