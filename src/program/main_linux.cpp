// Quellora Voxhaven on Linux, the composition root: start-up in a fixed order, the
// event loop, then the program's threads ended in order before the process ends.
// The only place that names the platform implementations.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include <gtk/gtk.h>

#include "app/program.h"
#include "app/setup.h"
#include "app/web_opener.h"
#include "base/crash_report.h"
#include "base/logging.h"
#include "base/panic.h"
#include "base/paths.h"
#include "platform/gtk/shell.h"
#include "platform/linux/autostart_xdg.h"
#include "platform/linux/cable_setup_pulse.h"
#include "platform/linux/http_client_curl.h"
#include "platform/linux/installer_linux.h"
#include "program/host_choice.h"
#include "program/test_hooks.h"
#include "shell/context_thread.h"
#include "shell/manifest.h"
#include "shell/process.h"
#include "shell/resource_dir.h"
#include "shell/updater_plugin.h"
#include "update/install_plan.h"

namespace {

using namespace voxhaven;

// WebKitWebDriver may drive the window only when asked for at start.
bool automation_requested() {
  const char* value = std::getenv("VOXHAVEN_AUTOMATION");
  return value && std::string_view(value) == "1";
}

// The installed layout this program runs from, nothing for a build tree.
std::optional<update::InstallLayout> installed_layout() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::nullopt : update::layout_of_executable(exe);
}

// The application state and the program's threads, for the rest of the process: a
// global that is never destroyed, so nothing of ours is freed under a thread that
// outlives main.
ProgramLifetime* lifetime = nullptr;

}  // namespace

int main(int argc, char** argv) {
  hold_exit_if_asked();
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
  SetupInputs setup_inputs =
      load_settings_and_state(*autostart, [] { return with_test_hooks(audio::make_host()); });
  lifetime = new ProgramLifetime(setup_inputs.state);
  ProgramServices services{
      .open_web_address =
          [](const std::string& url) { return open_with_xdg_open(url, process::spawn_detached); },
      .cable = std::make_shared<platform::PulseCableSetup>(paths::config_home()),
      .plugins = {
          updater_plugin(std::make_shared<platform::CurlHttpClient>(platform::CurlOptions{
                             .ca_file = std::nullopt,
                             .user_agent = "quellora-voxhaven/" + std::string(kVersionText)}),
                         std::make_shared<platform::LinuxInstaller>(installed_layout()))}};
  AppBuilder builder =
      assemble(std::move(setup_inputs), std::move(autostart), std::move(services), *lifetime);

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
  return run_until_quit(std::move(shell), *lifetime);
}
