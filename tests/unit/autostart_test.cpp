/*
 * Tests the text of the desktop entry and the switching of autostart on and off through real
 * files. The fixture points XDG_CONFIG_HOME at a temporary folder, so the user's own entries are
 * not touched, and it injects the executable path through a function. Failures are provoked with
 * real obstacles in the file system, and the error texts are compared with the system's wording.
 */
#include "settings/autostart.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/os_error.h"
#include "platform/linux/autostart_xdg.h"
#include "support/files.h"
#include "support/scoped_env.h"

namespace voxhaven {
namespace {

using platform::XdgAutostart;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;

// Two layers of escaping add up here. Quoting puts a backslash before a quote, dollar, backtick or
// backslash, and the string layer then doubles each backslash, so one backslash in the path
// becomes four. Newline, tab and carriage return need only the string layer, and a percent sign is
// doubled so that it is not read as a field code. Control characters and invalid UTF-8 bytes turn
// into U+FFFD, while the valid two-byte character stays.
TEST(DesktopExec, QuotesAndEscapesThePath) {
  const struct {
    const char* path;
    const char* exec;
  } cases[] = {
      {"/usr/bin/quellora-voxhaven", R"("/usr/bin/quellora-voxhaven")"},
      {"/opt/My App/voxhaven", R"("/opt/My App/voxhaven")"},
      {"/a\"b", R"("/a\\"b")"},
      {"/a\\b", R"("/a\\\\b")"},
      {"/a$HOME", R"("/a\\$HOME")"},
      {"/a`id`", R"("/a\\`id\\`")"},
      {"/100%/%f", R"("/100%%/%%f")"},
      {"/a'b;c&d|e", R"("/a'b;c&d|e")"},
      {"/new\nline\ttab\rcr", R"("/new\nline\ttab\rcr")"},
      {"/bell\x07", "\"/bell\xEF\xBF\xBD\""},
      {"/caf\xc3\xa9/\xff", "\"/caf\xc3\xa9/\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_argument(c.path), c.exec) << c.path;
}

TEST(DesktopExec, EntryStartsThePathWithoutArguments) {
  EXPECT_EQ(autostart_desktop_entry("/opt/Quellora Voxhaven/quellora-voxhaven"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Quellora Voxhaven\n"
            "Exec=\"/opt/Quellora Voxhaven/quellora-voxhaven\"\n"
            "Terminal=false\n");
}

class XdgAutostartTest : public ::testing::Test {
 protected:
  std::filesystem::path folder() const { return home_.path() / "autostart"; }
  std::filesystem::path entry() const { return folder() / "quellora-voxhaven.desktop"; }
  // A real file, so the canonical path is the path itself.
  std::filesystem::path make_executable(const std::string& name) const {
    const auto path = home_.path() / name;
    std::ofstream(path) << "#!/bin/sh\n";
    return path;
  }
  // Injects the path, so a test can name a program that does not exist or reach one through a
  // link.
  XdgAutostart autostart_at(const std::filesystem::path& path) const {
    return XdgAutostart([path]() -> std::expected<std::filesystem::path, int> { return path; });
  }

  // Must stay ahead of config_, whose initialiser reads its path; in reverse order the variable is
  // also dropped before the folder.
  TempDir home_;
  ScopedEnv config_{"XDG_CONFIG_HOME", home_.path().string()};
};

TEST_F(XdgAutostartTest, EnableAndDisableRoundTrip) {
  const auto exe = make_executable("voxhaven");
  auto autostart = autostart_at(exe);
  EXPECT_FALSE(autostart.is_autostart_enabled());
  EXPECT_FALSE(std::filesystem::exists(folder())) << "asking must not create the folder";

  ASSERT_TRUE(autostart.set_autostart(true).has_value());
  EXPECT_TRUE(autostart.is_autostart_enabled());
  EXPECT_EQ(read_file(entry()), autostart_desktop_entry(exe.string()));

  // Enabling twice must replace the entry; a second file or a leftover temporary would raise the
  // count above one.
  ASSERT_TRUE(autostart.set_autostart(true).has_value());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder()), {}), 1)
      << "one entry, no leftovers";

  ASSERT_TRUE(autostart.set_autostart(false).has_value());
  EXPECT_FALSE(autostart.is_autostart_enabled());
  EXPECT_TRUE(autostart.set_autostart(false).has_value()) << "a missing entry is success";
}

TEST_F(XdgAutostartTest, DisableCreatesTheFolder) {
  // The path does not exist, yet disabling succeeds: it has no need to resolve the executable.
  ASSERT_TRUE(autostart_at("/nowhere").set_autostart(false).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(folder()));
}

// Only the presence of the entry counts, not the program it names.
TEST_F(XdgAutostartTest, EntryNamingAnotherPathCountsAsEnabled) {
  std::filesystem::create_directories(folder());
  std::ofstream(entry()) << autostart_desktop_entry("/some/other/copy");
  EXPECT_TRUE(autostart_at("/nowhere").is_autostart_enabled());
}

TEST_F(XdgAutostartTest, WritesTheCanonicalPath) {
  const auto exe = make_executable("real");
  std::filesystem::create_directory_symlink(home_.path(), home_.path() / "link");
  // Reaches the file through a link and a dot component; the entry must hold the plain path
  // instead.
  auto autostart = autostart_at(home_.path() / "link" / "." / "real");
  ASSERT_TRUE(autostart.set_autostart(true).has_value());
  EXPECT_EQ(read_file(entry()), autostart_desktop_entry(exe.string()));
}

TEST_F(XdgAutostartTest, FailuresCarryTheirPrefixAndSystemError) {
  // A regular file where the autostart folder should be.
  std::ofstream(folder()) << "in the way";
  for (const bool enable : {true, false}) {
    // The missing executable is not what gets reported, which shows that the folder is opened
    // before the path is resolved, in both directions.
    const auto result = autostart_at("/nowhere").set_autostart(enable);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Open Run key: " + os_error_text(ENOTDIR));
  }
  EXPECT_FALSE(autostart_at("/nowhere").is_autostart_enabled());
}

TEST_F(XdgAutostartTest, ExecutablePathFailure) {
  const XdgAutostart::ExecutablePath fails = []() -> std::expected<std::filesystem::path, int> {
    return std::unexpected(ENOENT);
  };
  XdgAutostart autostart(fails);
  const auto result = autostart.set_autostart(true);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "current_exe: " + os_error_text(ENOENT));
  EXPECT_TRUE(std::filesystem::is_directory(folder())) << "the folder is created first";
  EXPECT_FALSE(std::filesystem::exists(entry()));
}

TEST_F(XdgAutostartTest, EntryThatCannotBeReplacedOrRemoved) {
  // A non-empty folder where the entry should be: neither rename nor unlink can
  // take its place.
  std::filesystem::create_directories(entry() / "occupied");
  const auto exe = make_executable("voxhaven");
  const auto on = autostart_at(exe).set_autostart(true);
  ASSERT_FALSE(on.has_value());
  // Only the prefix is checked here, while the removal below also pins the system error: unlink on
  // a directory gives EISDIR on Linux.
  EXPECT_TRUE(on.error().starts_with("Set Run value: ")) << on.error();
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder()), {}), 1)
      << "temporary file removed";

  const auto off = autostart_at(exe).set_autostart(false);
  ASSERT_FALSE(off.has_value());
  EXPECT_EQ(off.error(), "Set Run value: " + os_error_text(EISDIR));
}

// Writers killed half-way leave ".quellora-voxhaven.desktop.{pid}-{n}.tmp" behind;
// the next write or removal of the entry removes those of ended processes.
TEST_F(XdgAutostartTest, StaleTemporariesAreRemoved) {
  // Yields the id of a process that has surely ended. The wait matters, as an unreaped child still
  // counts as existing, and _exit keeps the child from running the test program's exit handlers.
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  const auto stale = folder() / (".quellora-voxhaven.desktop." + std::to_string(child) + "-0.tmp");
  // Process 1 is always running, so its temporary must survive.
  const auto running = folder() / ".quellora-voxhaven.desktop.1-0.tmp";
  const auto exe = make_executable("voxhaven");
  // The files are written anew in each pass, since the first one removes the stale file. The
  // second pass covers removal of the entry that the first created.
  for (const bool enable : {true, false}) {
    std::filesystem::create_directories(folder());
    std::ofstream(stale) << "[Desktop";
    std::ofstream(running) << "[Desktop";
    ASSERT_TRUE(autostart_at(exe).set_autostart(enable).has_value());
    EXPECT_FALSE(std::filesystem::exists(stale)) << enable;
    EXPECT_TRUE(std::filesystem::exists(running)) << enable;
  }
}

TEST(XdgAutostartRunning, FindsThisTestProgram) {
  const auto exe = XdgAutostart::running_executable();
  ASSERT_TRUE(exe.has_value());
  // Compares the files themselves, so a different spelling of the path still passes.
  EXPECT_TRUE(std::filesystem::equivalent(*exe, "/proc/self/exe"));
}

}  // namespace
}  // namespace voxhaven
