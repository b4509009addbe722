/*
 * Proves that an autostart entry starts the exact program path it was written for, by letting GLib
 * launch it. For each awkward directory name a small script is created in a fresh temporary home,
 * XdgAutostart writes an entry for it, and GLib loads and runs that entry. The script leaves a
 * marker file with its argument count, which is the evidence that is checked.
 */
#include <gio/gdesktopappinfo.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/linux/autostart_xdg.h"
#include "support/files.h"
#include "support/scoped_env.h"

namespace voxhaven::platform {
namespace {

using test::read_file;
using test::ScopedEnv;
using test::TempDir;

// A script at `path` that records that it ran (and with which arguments).
void make_script(const std::filesystem::path& path, const std::filesystem::path& marker) {
  std::filesystem::create_directories(path.parent_path());
  // The marker path stands in single quotes within the script, so it must not contain an
  // apostrophe. It lies directly in the temporary home, outside the awkwardly named directory.
  std::ofstream(path) << "#!/bin/sh\nprintf 'ran %s\\n' \"$#\" > '" << marker.string() << "'\n";
  ::chmod(path.c_str(), 0755);
}

bool wait_for(const std::filesystem::path& path) {
  // Waits up to 500 × 10 ms for the file, then up to 100 × 10 ms for its content, because the
  // shell creates the file before printf writes to it.
  for (int i = 0; i < 500 && !std::filesystem::exists(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (int i = 0; i < 100 && read_file(path).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return std::filesystem::exists(path);
}

// A "%" is left out: GLib looks the program up before it turns "%%" back into "%",
// so it refuses such an entry although "%%" is the escape the format prescribes.
TEST(AutostartLaunch, GlibRunsExactlyTheWrittenPath) {
  for (const char* name :
       {"plain", "with space", "quote\"d", "back\\slash", "two\\\\back", "back\\$dollar",
        "dollar$HOME", "back`tick`", "apo'strophe", "semi;colon&amp", "tab\tand\nnewline"}) {
    SCOPED_TRACE(name);
    TempDir home;
    // Must be set before the entry is written, so that it lands in the temporary home and not in
    // the user's own autostart directory.
    ScopedEnv config("XDG_CONFIG_HOME", home.path().string());
    const auto marker = home.path() / "marker";
    const auto exe = home.path() / "bin" / name / "voxhaven";
    make_script(exe, marker);

    XdgAutostart autostart([exe]() -> std::expected<std::filesystem::path, int> { return exe; });
    ASSERT_TRUE(autostart.set_autostart(true).has_value());

    const auto entry = home.path() / "autostart" / "quellora-voxhaven.desktop";
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    ASSERT_NE(info, nullptr) << "GLib rejects the entry:\n" << read_file(entry);
    GError* error = nullptr;
    const gboolean launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
    EXPECT_TRUE(launched) << (error ? error->message : "");
    if (error) g_error_free(error);
    g_object_unref(info);
    ASSERT_TRUE(wait_for(marker)) << read_file(entry);
    // Zero arguments shows that the path was not split: cut at its blank, "with space" would leave
    // a remainder to be passed as an argument.
    EXPECT_EQ(read_file(marker), "ran 0\n");
  }
}

}  // namespace
}  // namespace voxhaven::platform
