// The Windows services under Wine: the Run key in Wine's registry, the settings file in
// the roaming folder, the process launch of the driver set-up, crash reports.
#include <windows.h>
#include <shlobj.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "app/vbcable.h"
#include "base/file_io.h"
#include "base/os_error.h"
#include "base/wide_text_windows.h"
#include "platform/windows/autostart_registry.h"
#include "platform/windows/command_line.h"
#include "settings/records_json.h"
#include "settings/settings_file.h"
#include "shell/process.h"
#include "wine_support.h"

namespace voxhaven {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::wstring kRunKey(platform::kRunKeyPath);
const std::wstring kValue(platform::kRunValueName);

fs::path roaming() {
  wchar_t* folder = nullptr;
  EXPECT_EQ(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &folder), S_OK);
  fs::path path(folder);
  // The shell allocates the folder's text and the caller has to free it; the path above has
  // already copied it.
  CoTaskMemFree(folder);
  return path;
}

// A missing file reads as empty text and raises no error.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The Run value's type and UTF-16 data, read straight from the registry.
struct RunValue {
  DWORD type = 0;
  std::wstring data;
  // Kept apart from the text so that a test can see whether the terminator was counted in the
  // stored size.
  DWORD bytes = 0;
};
std::optional<RunValue> read_run_value() {
  RunValue value;
  wchar_t buffer[2048];
  // Goes in as the buffer's size and comes back as the value's size, both in bytes. A value that
  // does not fit counts as absent.
  value.bytes = sizeof buffer;
  // Accepts every type and leaves variables in a REG_EXPAND_SZ value unexpanded, so the caller
  // sees what was stored.
  if (RegGetValueW(HKEY_CURRENT_USER, kRunKey.c_str(), kValue.c_str(), RRF_RT_ANY | RRF_NOEXPAND,
                   &value.type, buffer, &value.bytes) != ERROR_SUCCESS)
    return std::nullopt;
  // Only REG_SZ fills the text; other types return with their type and size alone. The byte count
  // includes the terminator, so the text ends in a null character.
  if (value.type == REG_SZ) value.data.assign(buffer, value.bytes / sizeof(wchar_t));
  return value;
}

// Deletes the value before and after each test. An aborted run then cannot decide the next one,
// and no start entry for the test program stays behind. The result is ignored because the value is
// often absent.
class RunKeyTest : public ::testing::Test {
 protected:
  void SetUp() override { RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey.c_str(), kValue.c_str()); }
  void TearDown() override {
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey.c_str(), kValue.c_str());
  }
  platform::RegistryAutostart autostart;
};

TEST_F(RunKeyTest, WritesTheQuotedExecutablePathReadsItAndRemovesIt) {
  ASSERT_FALSE(autostart.is_autostart_enabled());
  ASSERT_TRUE(autostart.set_autostart(true));
  ASSERT_TRUE(autostart.set_autostart(true));  // overwrites, still one value
  auto value = read_run_value();
  ASSERT_TRUE(value);
  EXPECT_EQ(value->type, static_cast<DWORD>(REG_SZ));
  const std::wstring exe = wide::from_utf8(testing::own_executable());
  // UTF-16 with its terminator counted; the path as the system resolves it.
  EXPECT_EQ(value->data, L"\"" + exe + L"\"" + std::wstring(1, L'\0'));
  // Two quotation marks and the terminator make three extra characters. A path of 10 characters
  // gives 13, which is 26 bytes.
  EXPECT_EQ(value->bytes, (exe.size() + 3) * sizeof(wchar_t));
  EXPECT_TRUE(autostart.is_autostart_enabled());

  ASSERT_TRUE(autostart.set_autostart(false));
  EXPECT_FALSE(read_run_value());
  EXPECT_FALSE(autostart.is_autostart_enabled());
  EXPECT_TRUE(autostart.set_autostart(false));  // nothing to delete is fine
}

TEST_F(RunKeyTest, CountsAnyTextValueButNotANumber) {
  // A number under the right name: the value exists but cannot be a command line, so it does not
  // count as enabled.
  const DWORD number = 1;
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey.c_str(), kValue.c_str(), REG_DWORD, &number,
                            sizeof number),
            ERROR_SUCCESS);
  EXPECT_FALSE(autostart.is_autostart_enabled());
  ASSERT_TRUE(autostart.set_autostart(true));  // replaces the number
  EXPECT_EQ(read_run_value()->type, static_cast<DWORD>(REG_SZ));

  // The path of another copy, stored with a different text type, still counts: the check asks
  // whether there is text, not whether it names this program. The size passed below is in bytes
  // and includes the terminator.
  const std::wstring other = L"\"C:\\Other Copy\\quellora-voxhaven.exe\"";
  ASSERT_EQ(
      RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey.c_str(), kValue.c_str(), REG_EXPAND_SZ,
                      other.c_str(), static_cast<DWORD>((other.size() + 1) * sizeof(wchar_t))),
      ERROR_SUCCESS);
  EXPECT_TRUE(autostart.is_autostart_enabled());
}

TEST_F(RunKeyTest, ReportsAMissingExecutablePath) {
  // The source of the executable's path is replaced by one that always fails, which a real process
  // can hardly be made to do.
  platform::RegistryAutostart failing(
      [] { return std::unexpected(static_cast<unsigned long>(ERROR_ACCESS_DENIED)); });
  auto result = failing.set_autostart(true);
  ASSERT_FALSE(result);
  // The system's own words: "Access is denied." on Windows, "Access denied." on Wine.
  EXPECT_EQ(result.error(), "current_exe: " + os_error_text(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(result.error().ends_with("ccess denied. (os error 5)") ||
              result.error().ends_with("ccess is denied. (os error 5)"))
      << result.error();
  // The fixture had removed the value, so this shows that the failed call wrote nothing.
  EXPECT_FALSE(failing.is_autostart_enabled());
}

TEST(RunValueTextTest, DropsEveryExtendedLengthPrefix) {
  EXPECT_EQ(platform::strip_extended_prefix("\\\\?\\C:\\Program Files\\App\\app.exe"),
            "C:\\Program Files\\App\\app.exe");
  // A doubled prefix goes completely. In the network form below only the leading part goes, so the
  // text then begins with UNC.
  EXPECT_EQ(platform::strip_extended_prefix("\\\\?\\\\\\?\\C:\\a.exe"), "C:\\a.exe");
  EXPECT_EQ(platform::strip_extended_prefix("\\\\?\\UNC\\server\\share\\a.exe"),
            "UNC\\server\\share\\a.exe");
  // A path that does not exist cannot be resolved by the system; it is used as given and still
  // quoted.
  EXPECT_EQ(platform::RegistryAutostart::run_value_text(L"C:\\No Such Folder\\app.exe"),
            "\"C:\\No Such Folder\\app.exe\"");
}

TEST(SettingsFileTest, LivesInTheRoamingFolderAndReportsSystemErrors) {
  const fs::path folder = roaming() / "quellora-voxhaven";
  const fs::path file = folder / "config.json";
  // A read-only file left by an earlier run would make the removal below fail. The result does not
  // matter when there is no file.
  SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
  fs::remove_all(folder);

  // Asking for the path creates the folder but not the file, as the next checks show.
  auto path = config_path();
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, file);
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_FALSE(fs::exists(file));  // loading never writes

  AppConfig config;
  config.engine.output_id = "CABLE Input";
  ASSERT_TRUE(save_config(config));
  // The file has to match the serializer's text byte for byte; loading it back then tests the
  // other direction.
  EXPECT_EQ(read_text(file), to_pretty_json(config));
  EXPECT_EQ(load_config().engine.output_id, "CABLE Input");

  // A settings file that cannot be opened for writing. (A read-only file would do on
  // Windows, but Wine maps it to file modes, which do not hold back root.)
  fs::remove(file);
  // A folder under the file's name makes opening it for writing fail with access denied. It is
  // removed before the assertions, so a failed one does not leave it in the way.
  fs::create_directory(file);
  auto refused = save_config(AppConfig{});
  fs::remove(file);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Write config: " + os_error_text(ERROR_ACCESS_DENIED));

  // A file where the folder should be.
  fs::remove_all(folder);
  // The temporary stream closes at the end of this statement; Windows would otherwise refuse to
  // remove the file below.
  std::ofstream(folder) << "not a folder";
  auto blocked = config_path();
  fs::remove(folder);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "Create config dir: " + os_error_text(ERROR_ALREADY_EXISTS));
}

// Folder creation reports the system's own error codes, never C runtime errno values.
TEST(CreateFoldersTest, MakesMissingParentsAndReportsWindowsCodes) {
  const fs::path root = fs::temp_directory_path() / "voxhaven-folders";
  fs::remove_all(root);
  fs::create_directories(root);
  std::ofstream(root / "file") << "in the way";
  // An error of 0 means success. The order counts: the second case finds a\b because the first one
  // made it on the way to c.
  const struct {
    fs::path folder;
    int error;
  } cases[] = {
      {root / "a" / "b" / "c", 0},
      {root / "a" / "b", 0},  // exists already
      {root / "file", ERROR_ALREADY_EXISTS},
      {root / "file" / "below", ERROR_ALREADY_EXISTS},  // a file where a parent goes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_io::create_directories(c.folder), c.error) << c.folder.string();
    if (c.error == 0) {
      EXPECT_TRUE(fs::is_directory(c.folder)) << c.folder.string();
    }
  }
  fs::remove_all(root);
}

// Canonical paths are the system's final paths: absolute, ".." resolved, with the
// extended-length prefix; the setup package search returns them that way.
TEST(CanonicalPathTest, KeepsTheExtendedLengthPrefix) {
  const fs::path root = fs::temp_directory_path() / "voxhaven-canonical";
  fs::remove_all(root);
  const fs::path package = root / "vendor" / "vbcable" / "extracted";
  fs::create_directories(package);
  fs::create_directories(root / "work");
  std::ofstream(package / "VBCABLE_Setup.exe") << "stand-in";

  // The detour through work and back has to vanish from the result, and the prefix has to appear
  // in front of it.
  const auto canonical = file_io::canonical(root / "work" / ".." / "vendor");
  ASSERT_TRUE(canonical);
  EXPECT_EQ(canonical->wstring(), L"\\\\?\\" + (root / "vendor").wstring());
  EXPECT_FALSE(file_io::canonical(root / "missing"));

  BundleSearchRoots roots;
  // The package lies beside the working folder, not in it, so the search has to look one level up
  // to find it.
  roots.working_dir = root / "work";
  EXPECT_EQ(find_vbcable_bundle_dir(roots), fs::path(L"\\\\?\\" + package.wstring()));
  fs::remove_all(root);
}

// The driver set-up's launch, as the program makes it, from a package in the resource
// folder whose path holds both kinds of single quotation mark and a blank: the stand-in
// powershell.exe must receive exactly the five arguments.
TEST(ProcessLaunchTest, DriverSetupStartsPowerShellWithExactlyTheFiveArguments) {
  const fs::path record = fs::temp_directory_path() / "voxhaven-standin-record";
  // The test waits for this file to appear, so one from an earlier run would end the wait too
  // soon.
  fs::remove(record);
  SetEnvironmentVariableW(L"VOXHAVEN_STANDIN_RECORD", record.c_str());
  const fs::path root = fs::temp_directory_path() / "voxhaven-resources";
  const fs::path resources = root / fs::path(L"O'Brien\u2019s setup");
  const fs::path folder = resources / "vbcable";
  fs::remove_all(root);
  fs::create_directories(folder);
  std::ofstream(folder / "VBCABLE_Setup_x64.exe") << "stand-in";

  BundleSearchRoots roots;
  roots.resource_dir = resources;
  auto launched = launch_vbcable_setup(roots, process::spawn_detached);
  ASSERT_TRUE(launched) << launched.error();
  // A detached start returns without waiting for the program, so the record is polled for, up to
  // ten seconds.
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(record); }, 10s));
  std::vector<std::string> got;
  const std::string text = read_text(record);
  // A null character ends each argument in the record, so empty arguments and blanks survive:
  // "a\0\0b\0" gives "a", "" and "b". Text after the last null is dropped.
  for (std::size_t start = 0, end; (end = text.find('\0', start)) != std::string::npos;
       start = end + 1)
    got.push_back(text.substr(start, end - start));
  // PowerShell also takes the curly mark as a single quotation mark, so both kinds are doubled
  // inside the quoted path. The bytes E2 80 99 are that mark in UTF-8.
  const std::string escaped = root.string() +
                              "\\O''Brien\xE2\x80\x99\xE2\x80\x99"
                              "s setup\\vbcable";
  // The fifth argument is the whole script, blanks included; it has to arrive as one piece. The
  // RunAs verb asks Windows to start the set-up elevated.
  const std::vector<std::string> expected{"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command",
                                          "Start-Process -FilePath '" + escaped +
                                              "\\VBCABLE_Setup_x64.exe' -WorkingDirectory '" +
                                              escaped + "' -Verb RunAs"};
  EXPECT_EQ(got, expected);
  fs::remove_all(root);
}

TEST(ProcessLaunchTest, QuotesArgumentsForTheRuntimesSplitting) {
  struct Case {
    std::wstring argument, quoted;
  };
  const Case cases[] = {
      {L"plain", L"plain"},
      {L"", L"\"\""},
      {L"two words", L"\"two words\""},
      {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
      {L"C:\\folder\\", L"C:\\folder\\"},
      {L"C:\\my folder\\", L"\"C:\\my folder\\\\\""},
      {L"a\\\\\"b", L"\"a\\\\\\\\\\\"b\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::win::quote_argument(c.argument), c.quoted) << wide::to_utf8(c.argument);
    int count = 0;
    // The first word of a command line is split by other rules, so a dummy program name comes
    // before the argument under test.
    wchar_t** split = CommandLineToArgvW((L"prog " + c.quoted).c_str(), &count);
    ASSERT_EQ(count, 2) << wide::to_utf8(c.quoted);
    EXPECT_EQ(std::wstring(split[1]), c.argument);
    // The array and its strings are one block, freed by a single call.
    LocalFree(split);
  }
  // A program that cannot be found is reported by the launch call itself, with system error 2,
  // file not found.
  auto missing = process::spawn_detached("no-such-program-anywhere", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().ends_with("(os error 2)")) << missing.error();
}

// The parameter is the word given to the crash child, and it also selects the message expected
// below.
class CrashReportTest : public ::testing::TestWithParam<const char*> {};

// The newest report after running the crash child with `how`.
std::optional<nlohmann::json> crash_and_read(const std::string& how, DWORD& exit_code) {
  const fs::path folder = roaming() / "quellora-voxhaven" / "crash-reports";
  std::error_code ignored;
  // Emptied first, so any report found afterwards comes from this run.
  fs::remove_all(folder, ignored);
  const fs::path child =
      fs::path(testing::own_executable()).parent_path() / "crash_child_windows.exe";
  // CreateProcessW may write into the command line, so it needs a buffer of its own and not a
  // literal. The quotes keep a path with blanks together.
  std::wstring line = L"\"" + child.wstring() + L"\" " + wide::from_utf8(how);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &info))
    return std::nullopt;
  WaitForSingleObject(info.hProcess, 30000);
  GetExitCodeProcess(info.hProcess, &exit_code);
  // The caller owns both handles; closing them does not end the process.
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  if (!fs::is_directory(folder)) return std::nullopt;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    // The fixed parts "crash-" and "Z.json" take 12 of the 27 characters, which leaves 15 for the
    // time between them.
    EXPECT_TRUE(name.starts_with("crash-") && name.ends_with("Z.json") && name.size() == 27)
        << name;
    return nlohmann::json::parse(read_text(entry.path()));
  }
  return std::nullopt;
}

TEST_P(CrashReportTest, WritesAWindowsReport) {
  DWORD exit_code = 0;
  auto report = crash_and_read(GetParam(), exit_code);
  ASSERT_TRUE(report) << GetParam();
  // The hook writes the report, but the program must still end as failed and not return 0.
  EXPECT_NE(exit_code, 0u);
  EXPECT_EQ((*report)["os"], "windows");
  EXPECT_EQ((*report)["arch"], "x86_64");
  // Every kind of fault is filed under this one kind; only the message tells them apart.
  EXPECT_EQ((*report)["kind"], "panic");
  EXPECT_EQ((*report)["app_version"], "0.1.3");
  EXPECT_EQ((*report)["upload"], "stub_disabled");
  const std::string message = (*report)["message"];
  const std::string how = GetParam();
  if (how == "panic") {
    // The child's message holds a bearer token. Only the token is replaced: the word "now" after
    // it has to survive.
    EXPECT_TRUE(message.starts_with("engine fell over, Authorization: Bearer [redacted] now @ "))
        << message;
    EXPECT_TRUE(message.find("crash_child_windows.cpp:") != std::string::npos) << message;
  } else if (how == "throw") {
    // Only an explicit panic knows its place in the source. An uncaught exception, an access
    // violation and an abort have "unknown" there.
    EXPECT_EQ(message, "escaped exception @ unknown");
  } else if (how == "access") {
    EXPECT_EQ(message, "fatal EXCEPTION_ACCESS_VIOLATION (0xC0000005) @ unknown");
  } else {
    EXPECT_EQ(message, "fatal signal SIGABRT @ unknown");
  }
}

// Each word runs as a test of its own with a fresh child process, so one fault cannot hide
// another.
INSTANTIATE_TEST_SUITE_P(Faults, CrashReportTest,
                         ::testing::Values("panic", "throw", "access", "abort"));

}  // namespace
}  // namespace voxhaven
