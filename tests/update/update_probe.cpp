// Stands in for the installed program in the updater tests. It is copied into a
// temporary prefix as bin/quellora-voxhaven and runs the program's own updater code
// there; the feed address, the test CA and the test key come on its command line.
//
//   update_probe start                       finish an interrupted install, then say
//                                            "start exe=<old|new> resources=<version>"
//   update_probe update FEED CA PUBKEY       start, check, download and install, then
//                                            restart into the new program
//   update_probe install ARCHIVE VERSION STEP  install ARCHIVE, killed by SIGKILL when
//                                            the installer reports STEP
// A copy marked as the new program ends with the bytes of kNewMark.

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/linux/http_client_curl.h"
#include "platform/linux/installer_linux.h"
#include "shell/process.h"
#include "update/install_plan.h"
#include "update/update_feed.h"
#include "update/updater.h"

namespace {

namespace fs = std::filesystem;
using namespace voxhaven;

constexpr std::string_view kNewMark = "VOXHAVEN-PROBE-NEW";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

int start(const update::InstallLayout& layout) {
  auto finished = platform::finish_interrupted_install(layout);
  if (!finished) {
    std::printf("recovery error: %s\n", finished.error().c_str());
  } else if (*finished) {
    std::printf("finished an interrupted install\n");
    std::fflush(stdout);
    std::printf("error: %s\n", process::restart_self().c_str());
    return 3;
  }
  const std::string exe = read_file("/proc/self/exe");
  std::printf("start exe=%s resources=%s\n", exe.ends_with(kNewMark) ? "new" : "old",
              trimmed(read_file(layout.resources() / update::kVersionFile)).c_str());
  std::fflush(stdout);
  return 0;
}

int run_update(const update::InstallLayout& layout, char** args) {
  start(layout);
  update::UpdaterConfig config{{args[0]},
                               args[2],
                               trimmed(read_file(layout.resources() / update::kVersionFile)),
                               std::string(update::kPlatformKey)};
  update::Updater updater(config,
                          std::make_shared<platform::CurlHttpClient>(
                              platform::CurlOptions{.ca_file = fs::path(args[1])}),
                          std::make_shared<platform::LinuxInstaller>(layout));
  auto offer = updater.check();
  if (!offer) {
    std::printf("error: %s\n", offer.error().c_str());
    return 2;
  }
  if (!*offer) {
    std::printf("up to date\n");
    return 0;
  }
  auto installed = updater.download_and_install(**offer, [](const update::Progress& p) {
    std::printf("event %s\n", update::progress_message(p).dump().c_str());
  });
  if (!installed) {
    std::printf("error: %s\n", installed.error().c_str());
    return 2;
  }
  std::printf("installed %s\n", (*offer)->version.c_str());
  std::fflush(stdout);
  std::printf("error: %s\n", process::restart_self().c_str());
  return 3;
}

int install(const update::InstallLayout& layout, char** args) {
  const std::string archive = read_file(args[0]);
  const std::string kill_at = args[2];
  platform::LinuxInstaller installer(layout, [&](std::string_view step) {
    if (step == kill_at) ::kill(::getpid(), SIGKILL);
  });
  auto done = installer.install(
      {reinterpret_cast<const std::uint8_t*>(archive.data()), archive.size()}, args[1]);
  std::printf("%s\n", done ? "installed" : ("error: " + done.error()).c_str());
  return done ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::error_code ec;
  auto layout = update::layout_of_executable(fs::read_symlink("/proc/self/exe", ec));
  if (!layout || argc < 2) {
    std::fprintf(stderr, "update_probe runs as <prefix>/bin/quellora-voxhaven\n");
    return 64;
  }
  const std::string mode = argv[1];
  if (mode == "start") return start(*layout);
  if (mode == "update" && argc == 5) return run_update(*layout, argv + 2);
  if (mode == "install" && argc == 5) return install(*layout, argv + 2);
  std::fprintf(stderr, "update_probe: unknown mode\n");
  return 64;
}
