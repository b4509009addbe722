#include "settings/settings_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "base/os_error.h"
#include "settings/records_json.h"

namespace voxhaven {
namespace {

namespace fs = std::filesystem;

// Restores an environment variable when the test ends.
class ScopedEnv {
 public:
  explicit ScopedEnv(const char* name) : name_(name) {
    if (const char* value = std::getenv(name)) saved_ = value;
  }
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  void set(const std::string& value) { ::setenv(name_, value.c_str(), 1); }
  void unset() { ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "voxhaven-settings-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    config_home_.set(root_.string());
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path folder() const { return root_ / "quellora-voxhaven"; }
  fs::path file() const { return folder() / "config.json"; }

  void write_file(const std::string& bytes) {
    fs::create_directories(folder());
    std::ofstream(file(), std::ios::binary) << bytes;
  }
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
  ScopedEnv config_home_{"XDG_CONFIG_HOME"};
};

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
  without_exclusive.erase(without_exclusive.find(exclusive_line), exclusive_line.size());
  std::string duplicate = valid;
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
  for (const auto& [name, bytes] : cases) {
    write_file(bytes);
    EXPECT_EQ(load_config(), AppConfig{}) << name;
    EXPECT_EQ(read_file(), bytes) << name << ": loading never writes";
  }
}

TEST_F(SettingsFile, LineBreaksAroundTheValueAreFine) {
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
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"config.json"});
  EXPECT_EQ(load_config(), AppConfig{});
}

TEST_F(SettingsFile, FolderThatCannotBeCreated) {
  std::ofstream(root_ / "plain-file") << "x";
  config_home_.set((root_ / "plain-file").string());
  const auto result = save_config(AppConfig{});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Create config dir: " + os_error_text(ENOTDIR));
  EXPECT_EQ(config_path().error(), result.error());
  EXPECT_EQ(load_config(), AppConfig{});
}

TEST_F(SettingsFile, NoUserFolderAtAll) {
  ScopedEnv home("HOME");
  home.unset();
  config_home_.unset();
  EXPECT_EQ(save_config(AppConfig{}).error(), "Could not resolve config directory");
  EXPECT_EQ(load_config(), AppConfig{});
}

TEST(OsError, SystemMessageThenCode) {
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace voxhaven
