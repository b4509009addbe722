/*
 * Exercises loading and saving of the settings file against a real folder. The fixture points
 * XDG_CONFIG_HOME at a fresh temporary folder, so config_path, load_config and save_config all
 * work there. Loading always gives a usable AppConfig: in these tests whatever cannot be accepted
 * yields the complete defaults, with the file left as it was. Saving reports failure as a text,
 * and the tests compare that text, the file's bytes and the names left in the folder.
 */
#include "settings/settings_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/logging.h"
#include "base/os_error.h"
#include "settings/records_json.h"
#include "support/log_capture.h"

namespace voxhaven {
namespace {

namespace fs = std::filesystem;

// Restores an environment variable when the test ends.
class ScopedEnv {
 public:
  explicit ScopedEnv(const char* name) : name_(name) {
    // The value is copied because the pointer from getenv may stop being valid at the next setenv.
    // saved_ stays empty if the variable did not exist, which is not the same as existing with an
    // empty value.
    if (const char* value = std::getenv(name)) saved_ = value;
  }
  ~ScopedEnv() {
    // A variable that did not exist before is removed again, not set to an empty text.
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  void set(const std::string& value) { ::setenv(name_, value.c_str(), 1); }
  void unset() { ::unsetenv(name_); }

 private:
  // Not copied, so the name must outlive this object; the string literals passed in this document
  // do.
  const char* name_;
  std::optional<std::string> saved_;
};

class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "voxhaven-settings-XXXXXX").string();
    // mkdtemp writes the final name over the X's in pattern, so root_ is taken from it afterwards.
    // A fatal failure here keeps the test body from running, and so from touching the user's own
    // settings.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    config_home_.set(root_.string());
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code form does not throw, so a failed clean-up does not turn into a test failure.
    fs::remove_all(root_, ignored);
  }

  fs::path folder() const { return root_ / "quellora-voxhaven"; }
  fs::path file() const { return folder() / "config.json"; }

  // Creates the folder if needed and replaces any earlier content. The stream is a temporary and
  // closes at the end of its statement, so the bytes are in the file before the caller loads it.
  void write_file(const std::string& bytes) {
    fs::create_directories(folder());
    std::ofstream(file(), std::ios::binary) << bytes;
  }
  // Binary mode keeps line breaks as they are for the byte comparisons. An empty file gives an
  // empty string.
  std::string read_file() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  std::vector<std::string> folder_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  fs::path root_;
  // Destroyed after TearDown has run, so the variable keeps pointing at the test folder until that
  // folder is removed.
  ScopedEnv config_home_{"XDG_CONFIG_HOME"};
};

// The values should differ from the defaults, or a load that fell back to them would pass for a
// round trip. 0.125 is exact in binary, and the output id carries non-ASCII characters that have
// to survive. Other tests search the JSON of these settings for certain lines, so a change here
// can reach them.
AppConfig changed_settings() {
  AppConfig config;
  config.engine.priority_input_id = "Headset Microphone";
  config.engine.output_id = "CABLE Input — Ü";
  config.engine.threshold = 0.125f;
  config.engine.hold_ms = 400;
  config.engine.exclusive = false;
  config.start_minimized = false;
  config.auto_start_engine = true;
  config.keybinds.show_window = "Ctrl+Alt+Shift+W";
  return config;
}

TEST_F(SettingsFile, FirstStartCreatesTheFolderButNoFile) {
  EXPECT_EQ(load_config(), AppConfig{});
  EXPECT_TRUE(fs::is_directory(folder()));
  EXPECT_FALSE(fs::exists(file()));
  // Checked last, after load_config, because asking for the path can create the folder too.
  EXPECT_EQ(config_path(), file());
}

TEST_F(SettingsFile, SavedSettingsLoadBack) {
  ASSERT_TRUE(save_config(changed_settings()));
  EXPECT_EQ(load_config(), changed_settings());
  EXPECT_EQ(read_file(), to_pretty_json(changed_settings()));
}

TEST_F(SettingsFile, DefaultsAreSavedAsTheListingAndSavingTwiceKeepsTheBytes) {
  ASSERT_TRUE(save_config(AppConfig{}));
  const std::string first = read_file();
  EXPECT_EQ(first, to_pretty_json(AppConfig{}));
  EXPECT_EQ(first.back(), '}');
  ASSERT_TRUE(save_config(AppConfig{}));
  EXPECT_EQ(read_file(), first);
  // The temporary file of each save is gone.
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"config.json"});
}

TEST_F(SettingsFile, EveryDefectLoadsTheDefaultsWhole) {
  const std::string valid = to_pretty_json(changed_settings());
  std::string without_exclusive = valid;
  const std::string exclusive_line = "\n    \"exclusive\": false,";
  // Needs exclusive to be false in changed_settings() and the line to be laid out just so;
  // otherwise find gives npos and erase throws.
  without_exclusive.erase(without_exclusive.find(exclusive_line), exclusive_line.size());
  std::string duplicate = valid;
  // Position 1 is right after the opening brace. The added value equals the one already there, so
  // the repeated key alone is the defect, not a conflict between values.
  duplicate.insert(1, "\n  \"auto_start_engine\": true,");

  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"empty object", "{}"},
      {"null", "null"},
      {"trailing text", valid + "\nx"},
      {"second value", valid + "{}"},
      {"byte-order mark", "\xEF\xBB\xBF" + valid},
      {"not UTF-8", valid.substr(0, 30) + "\xFF" + valid.substr(30)},
      {"engine without exclusive", without_exclusive},
      {"duplicate key", duplicate},
      {"cut short", valid.substr(0, valid.size() / 2)},
      {"trailing comma", valid.substr(0, valid.size() - 2) + ",\n}"},
  };
  // Several of these texts still hold most of the changed settings, so a load that kept the
  // readable part would differ from AppConfig{}.
  for (const auto& [name, bytes] : cases) {
    write_file(bytes);
    EXPECT_EQ(load_config(), AppConfig{}) << name;
    EXPECT_EQ(read_file(), bytes) << name << ": loading never writes";
  }
}

TEST_F(SettingsFile, LineBreaksAroundTheValueAreFine) {
  // Only JSON white space surrounds the value: carriage return, line feed, space and tab.
  write_file("\r\n\n" + to_pretty_json(changed_settings()) + "\n\r\n \t");
  EXPECT_EQ(load_config(), changed_settings());
}

TEST_F(SettingsFile, UnwritableTargetGivesWriteConfigError) {
  // Tests run as root, where permission bits do not stop a write; a folder in the
  // settings file's place does.
  fs::create_directories(file());
  const auto result = save_config(AppConfig{});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Write config: Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(file()));
  // The failed save must also take its temporary file away, leaving just the folder that stood in
  // its way.
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"config.json"});
  EXPECT_EQ(load_config(), AppConfig{});
}

TEST_F(SettingsFile, FolderThatCannotBeCreated) {
  std::ofstream(root_ / "plain-file") << "x";
  // The settings folder would have to be made inside a regular file, which the system refuses with
  // ENOTDIR. config_path reports the same error as saving does, while loading falls back to the
  // defaults.
  config_home_.set((root_ / "plain-file").string());
  const auto result = save_config(AppConfig{});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Create config dir: " + os_error_text(ENOTDIR));
  EXPECT_EQ(config_path().error(), result.error());
  EXPECT_EQ(load_config(), AppConfig{});
}

TEST_F(SettingsFile, NoUserFolderAtAll) {
  // HOME has to go as well, since it is the usual fallback when XDG_CONFIG_HOME is not set. This
  // guard puts it back when the test ends.
  ScopedEnv home("HOME");
  home.unset();
  config_home_.unset();
  EXPECT_EQ(save_config(AppConfig{}).error(), "Could not resolve config directory");
  EXPECT_EQ(load_config(), AppConfig{});
}

// What is at the settings file's place is not a small regular file: nothing of it is
// read, the defaults load, one WARN line says why, and the thing stays where it is.
TEST_F(SettingsFile, OnlyASmallRegularFileIsRead) {
  struct Case {
    const char* name;
    // Puts the odd thing at the given path. Opening a pipe without a writer normally blocks, and
    // /dev/zero has no end, so a loader that simply opened and read the path would hang.
    std::function<void(const fs::path&)> make;
    std::string reason;
  };
  const std::string valid = to_pretty_json(changed_settings());
  const std::vector<Case> cases = {
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "not a regular file (a character device)"},
      {"link to /dev/urandom", [](const fs::path& p) { fs::create_symlink("/dev/urandom", p); },
       "not a regular file (a character device)"},
      {"named pipe without a writer",
       [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file (a pipe)"},
      {"folder", [](const fs::path& p) { fs::create_directory(p); },
       "not a regular file (a folder)"},
      {"one byte over 1 MiB",
       [&](const fs::path& p) {
         // Valid settings with a large array under a key the program does not know.
         std::string big =
             "{\"padding\": [" + std::string(kMaxSettingsFileBytes, ' ') + "]," + valid.substr(1);
         // Cuts the text to 1048577 bytes, one more than the limit, so the size is what the
         // expected reason names.
         std::ofstream(p, std::ios::binary) << big.substr(0, kMaxSettingsFileBytes + 1);
       },
       "larger than 1048576 bytes"},
      {"100 MB, sparse",
       [](const fs::path& p) {
         std::ofstream(p) << "{";
         // Extending the file adds a hole instead of written data, so 100 MB takes hardly any disk
         // space or time.
         fs::resize_file(p, 100'000'000);
       },
       "larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes a link itself and not its target, so the device behind the previous case's link is
    // untouched.
    fs::remove_all(folder());
    fs::create_directories(folder());
    c.make(file());
    // Starts after the odd thing is in place, so the messages compared below come from the load
    // alone.
    testing::LogCapture log(logging::kApp);
    EXPECT_EQ(load_config(), AppConfig{});
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{"Settings file " + file().string() +
                                       " ignored: " + c.reason + "; using the default settings"});
    // symlink_status looks at the link itself; exists() on the plain path would follow it.
    EXPECT_TRUE(fs::exists(fs::symlink_status(file()))) << "the odd file stays in place";
  }
}

TEST_F(SettingsFile, ALinkToASettingsFileAndAFileOfExactly1MiBAreRead) {
  const std::string valid = to_pretty_json(changed_settings());
  // Line feeds after the value are allowed, so they can pad the file to exactly 1048576 bytes
  // without changing what it means.
  write_file(valid + std::string(kMaxSettingsFileBytes - valid.size(), '\n'));
  testing::LogCapture log(logging::kApp);
  EXPECT_EQ(load_config(), changed_settings());
  fs::rename(file(), root_ / "kept-elsewhere.json");
  fs::create_symlink(root_ / "kept-elsewhere.json", file());
  EXPECT_EQ(load_config(), changed_settings());
  EXPECT_TRUE(log.messages().empty());
}

// What is saved always loads again: a text over the read limit is refused and the
// file keeps its last good settings.
TEST_F(SettingsFile, SettingsTooLargeToLoadAgainAreNotSaved) {
  ASSERT_TRUE(save_config(changed_settings()));
  const std::string good = read_file();
  AppConfig fits = changed_settings();
  fits.keybinds.show_window.clear();
  // Measured with the text empty. A 'k' needs no escaping and adds exactly one byte, so room of
  // them brings the JSON to the limit, and one more makes 1048577.
  const std::size_t room = kMaxSettingsFileBytes - to_pretty_json(fits).size();
  fits.keybinds.show_window = std::string(room, 'k');
  ASSERT_EQ(to_pretty_json(fits).size(), kMaxSettingsFileBytes);
  ASSERT_TRUE(save_config(fits));
  EXPECT_EQ(load_config(), fits);

  AppConfig over = fits;
  over.keybinds.show_window += 'k';
  auto saved = save_config(over);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(),
            "Write config: the settings come to 1048577 bytes, more than the 1048576 bytes that "
            "can be loaded again");
  EXPECT_EQ(load_config(), fits);
  // An earlier refusal must not hinder a later save: the smaller settings go in and give the same
  // bytes as at first.
  ASSERT_TRUE(save_config(changed_settings()));
  EXPECT_EQ(read_file(), good);
}

TEST_F(SettingsFile, DeepNestingUnderAnUnknownKeyLoadsTheDefaultsAtOnce) {
  const std::string valid = to_pretty_json(changed_settings());
  const auto nested = [&](std::size_t depth, bool closed) {
    return "{\"deep\": " + std::string(depth, '[') + std::string(closed ? depth : 0, ']') + "," +
           valid.substr(1);
  };
  // A level takes two brackets, hence the division by 2. The 16 bytes leave room for the key and
  // comma around them, a net 9, so the file stays below the read limit and it is the nesting that
  // has to be dealt with.
  const std::size_t deepest = (kMaxSettingsFileBytes - valid.size() - 16) / 2;
  write_file(nested(deepest, true));
  EXPECT_EQ(load_config(), AppConfig{});
  // Twice as many opening brackets and no closing ones take up the same number of bytes.
  write_file(nested(2 * deepest, false));
  EXPECT_EQ(load_config(), AppConfig{});
  write_file(nested(100, true));
  EXPECT_EQ(load_config(), changed_settings())
      << "moderate nesting under an unknown key is ignored";
}

TEST_F(SettingsFile, MissingFileLogsNothing) {
  // A missing file is the normal first start, so unlike a file that is ignored it gives no
  // warning.
  testing::LogCapture log(logging::kApp);
  EXPECT_EQ(load_config(), AppConfig{});
  EXPECT_TRUE(log.messages().empty());
}

// A process id that is certainly not running: a child that has ended and been reaped.
pid_t ended_process() {
  const pid_t child = fork();
  // _exit ends the child without running the exit handlers or flushing the buffers it inherited
  // from the test process.
  if (child == 0) _exit(0);
  // Until it is waited for, an ended child still holds its process id and can look alive.
  waitpid(child, nullptr, 0);
  return child;
}

// Saves that were killed half-way leave ".config.json.{pid}-{n}.tmp" behind; start-up
// and the next save remove those of ended processes and the unused ones of this one.
TEST_F(SettingsFile, StaleTemporariesAreRemovedAtStartAndSave) {
  const std::string dead = std::to_string(ended_process());
  const std::string self = std::to_string(::getpid());
  const std::vector<std::string> stale = {".config.json." + dead + "-0.tmp",
                                          ".config.json." + dead + "-17.tmp",
                                          ".config.json." + self + "-99.tmp"};
  // Process 1 is running for as long as the system is, so its file must stay. The others miss the
  // pattern by one detail, such as a missing counter, a counter that is no number, a minus sign
  // before the id or an extra ending.
  const std::vector<std::string> kept = {".config.json.1-0.tmp",  // a running process's save
                                         ".config.json." + dead + ".tmp",  // not the pattern
                                         ".config.json." + dead + "-x.tmp",
                                         ".config.json.-1-0.tmp",
                                         "config.json." + dead + "-0.tmp",
                                         ".other.json." + dead + "-0.tmp",
                                         ".config.json." + dead + "-0.tmp.bak"};
  for (const auto& operation :
       {std::function<void()>([] { load_config(); }),
        std::function<void()>([] { ASSERT_TRUE(save_config(AppConfig{})); })}) {
    // The folder is rebuilt for the second operation, since the first has already removed the
    // stale files.
    fs::remove_all(folder());
    fs::create_directories(folder());
    for (const auto& name : stale) std::ofstream(folder() / name) << "{";
    for (const auto& name : kept) std::ofstream(folder() / name) << "{";
    operation();
    for (const auto& name : stale) EXPECT_FALSE(fs::exists(folder() / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(folder() / name)) << name;
  }
}

// Expects the Linux numbers and the English texts of the system messages.
TEST(OsError, SystemMessageThenCode) {
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace voxhaven
