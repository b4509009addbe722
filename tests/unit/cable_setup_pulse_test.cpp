/*
 * Checks how the virtual cable is created and made lasting on a pulse server, without touching a
 * real one. The fixture supplies a fake pactl, a lookup for the program and a temporary
 * configuration folder; tests compare the commands sent, the scripts written and the error texts.
 * The fake keeps its device lists between calls, so a device loaded by one command shows up in the
 * next listing. Later tests run real shell commands, search a real PATH and compare the Linux
 * texts with the vendor's.
 */
#include "platform/linux/cable_setup_pulse.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "support/app_handle_double.h"
#include "support/scoped_env.h"

namespace voxhaven::platform {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A sound server as pactl shows it: sinks and sources by name and description.
struct FakePactl {
  std::vector<std::pair<std::string, std::string>> sinks, sources;
  std::vector<std::vector<std::string>> calls;
  std::map<std::string, std::string> fail;  // module name -> error

  std::expected<std::string, std::string> operator()(const std::vector<std::string>& argv) {
    calls.push_back(argv);
    if (argv.size() == 4 && argv[1] == "--format=json") {
      nlohmann::json list = nlohmann::json::array();
      for (const auto& [name, desc] : argv[3] == "sinks" ? sinks : sources)
        list.push_back({{"name", name}, {"properties", {{"device.description", desc}}}});
      return list.dump();
    }
    if (argv.size() == 4 && argv[1] == "load-module") {
      // The failure is looked up before a device is added, so a refused load leaves the lists as
      // they were and the next install meets the same server.
      if (auto it = fail.find(argv[2]); it != fail.end()) return std::unexpected(it->second);
      if (argv[2] == "module-null-sink") {
        // A null sink brings its monitor along as a source; the remap source loaded later names
        // that monitor as its master.
        sinks.emplace_back("voxhaven_cable", "CABLE Input");
        sources.emplace_back("voxhaven_cable.monitor", "Monitor of CABLE Input");
      } else {
        sources.emplace_back("voxhaven_cable_output", "CABLE Output");
      }
      return "42\n";
    }
    return std::unexpected("unexpected call");
  }
};

class PulseCableTest : public ::testing::Test {
 protected:
  // Each call builds a new object around the same fake server. The lambdas hold the fixture's
  // address and must not outlive it.
  PulseCableSetup setup(std::optional<fs::path> home) {
    return PulseCableSetup(
        std::move(home), [this](const std::vector<std::string>& argv) { return pactl(argv); },
        [this](std::string_view name) -> std::optional<fs::path> {
          if (!has_pactl || name != "pactl") return std::nullopt;
          return fs::path("/usr/bin/pactl");
        });
  }
  fs::path pulse_script() const { return config.path() / "pulse" / "default.pa"; }
  fs::path drop_in() const {
    return config.path() / "pipewire" / "pipewire-pulse.conf.d" / "quellora-voxhaven-cable.conf";
  }

  test::TempDir config;
  FakePactl pactl;
  bool has_pactl = true;
  testing::AppHandleDouble app;
};

// One single argument for pactl. No shell strips the inner quotes: they reach the module, whose
// parser needs them because the description holds a space.
const std::string kSinkArgs =
    "sink_name=voxhaven_cable sink_properties='device.description=\"CABLE Input\"'";
const std::string kSourceArgs =
    "source_name=voxhaven_cable_output master=voxhaven_cable.monitor "
    "source_properties='device.description=\"CABLE Output\"'";

TEST_F(PulseCableTest, CreatesBothDevicesAndKeepsThemForTheNextLogin) {
  auto cable = setup(config.path());
  EXPECT_EQ(cable.find_setup(app), "/usr/bin/pactl");
  EXPECT_EQ(cable.install(app), linux_cable_texts().install_success);
  // The remap source records from the monitor of the sink, which exists only once the null sink is
  // loaded, so the sink has to come first.
  EXPECT_EQ(pactl.calls,
            (std::vector<std::vector<std::string>>{
                {"/usr/bin/pactl", "--format=json", "list", "sinks"},
                {"/usr/bin/pactl", "load-module", "module-null-sink", kSinkArgs},
                {"/usr/bin/pactl", "--format=json", "list", "sources"},
                {"/usr/bin/pactl", "load-module", "module-remap-source", kSourceArgs}}));
  // A user's default.pa is read in place of the system's, so a new one has to include that first
  // or the usual devices would be lost. After .nofail a failing load no longer stops the script.
  EXPECT_EQ(read_file(pulse_script()),
            ".include /etc/pulse/default.pa\n\n# Quellora Voxhaven: the virtual cable\n.nofail\n"
            "load-module module-null-sink " +
                kSinkArgs + "\nload-module module-remap-source " + kSourceArgs + "\n");
  EXPECT_EQ(
      read_file(drop_in()),
      "# Quellora Voxhaven: the virtual cable, created when the pulse server starts.\n"
      "pulse.cmd = [\n"
      "  { cmd = \"load-module\" args = \"module-null-sink sink_name=voxhaven_cable "
      "sink_properties='device.description=\\\"CABLE Input\\\"'\" flags = [ \"nofail\" ] }\n"
      "  { cmd = \"load-module\" args = \"module-remap-source source_name=voxhaven_cable_output "
      "master=voxhaven_cable.monitor source_properties='device.description=\\\"CABLE Output\\\"'\" "
      "flags = "
      "[ \"nofail\" ] }\n"
      "]\n");

  // Again: nothing is loaded twice and the scripts keep one copy of the lines.
  const std::string script = read_file(pulse_script());
  pactl.calls.clear();
  EXPECT_EQ(cable.install(app), linux_cable_texts().install_success);
  // Just the two listings, sinks and sources; both show the devices of the first run, so no load
  // follows.
  EXPECT_EQ(pactl.calls.size(), 2u);
  EXPECT_EQ(read_file(pulse_script()), script);
}

TEST_F(PulseCableTest, AnExistingUserScriptIsExtendedNotReplaced) {
  fs::create_directories(pulse_script().parent_path());
  // The script ends without a newline, so the added text must first close that line or it would
  // join the last command. The temporary stream is closed at the end of this statement, before
  // install reads the file.
  std::ofstream(pulse_script()) << ".include /etc/pulse/default.pa\nload-module module-echo-cancel";
  ASSERT_TRUE(setup(config.path()).install(app));
  EXPECT_TRUE(
      read_file(pulse_script())
          .starts_with(
              ".include /etc/pulse/default.pa\nload-module module-echo-cancel\n\n# Quellora"));
  EXPECT_EQ(pulse_default_pa_text(read_file(pulse_script())), std::nullopt);
}

TEST_F(PulseCableTest, SomeoneElsesCableIsUsedAndNotWrittenIntoTheirScripts) {
  pactl.sinks = {{"cable", "CABLE Input"}};
  pactl.sources = {{"cable.monitor", "CABLE Output"}};
  EXPECT_EQ(setup(config.path()).install(app), linux_cable_texts().install_success);
  EXPECT_EQ(pactl.calls.size(), 2u);
  EXPECT_FALSE(fs::exists(pulse_script()));
  EXPECT_FALSE(fs::exists(drop_in()));

  // Only the capture side missing: it records the existing sink's monitor.
  pactl.sources.clear();
  pactl.calls.clear();
  ASSERT_TRUE(setup(config.path()).install(app));
  // Calls 0 and 1 are the listings, so the load is call 2. Its master is the found sink's name,
  // cable, with .monitor added, even though the source list is empty.
  EXPECT_EQ(pactl.calls[2],
            (std::vector<std::string>{"/usr/bin/pactl", "load-module", "module-remap-source",
                                      "source_name=voxhaven_cable_output master=cable.monitor "
                                      "source_properties='device.description=\"CABLE Output\"'"}));
}

TEST_F(PulseCableTest, ClearErrors) {
  has_pactl = false;
  EXPECT_EQ(setup(config.path()).find_setup(app), std::nullopt);
  EXPECT_EQ(setup(config.path()).install(app),
            std::unexpected(std::string(
                "Virtual cable set-up needs pactl (package pulseaudio-utils), which was "
                "not found")));
  has_pactl = true;
  // The cases run against one server and build on each other. Here the null sink fails, so no
  // device exists afterwards.
  pactl.fail["module-null-sink"] = "Failure: Module initialization failed";
  EXPECT_EQ(setup(config.path()).install(app),
            std::unexpected(std::string(
                "Failed to create CABLE Input: Failure: Module initialization failed")));
  // Assigning a new map also lifts the null sink's failure, so this run creates the sink and stops
  // at the source.
  pactl.fail = {{"module-remap-source", "Failure: No such entity"}};
  EXPECT_EQ(setup(config.path()).install(app),
            std::unexpected(std::string("Failed to create CABLE Output: Failure: No such entity")));
  pactl.fail.clear();
  // The sink is left from the run before; this one adds the source and fails only at the last
  // step, with no folder to write to. The error therefore says that the cable works already.
  auto no_home = setup(std::nullopt).install(app);
  ASSERT_FALSE(no_home);
  EXPECT_TRUE(no_home.error().starts_with(
      "The virtual cable works now but will not come back at the next login: "));

  // A pactl that cannot reach the server.
  PulseCableSetup unreachable(
      config.path(),
      [](const std::vector<std::string>&) -> std::expected<std::string, std::string> {
        return std::unexpected("Connection failure: Connection refused");
      },
      [](std::string_view) { return std::optional<fs::path>("/usr/bin/pactl"); });
  EXPECT_EQ(unreachable.install(app),
            std::unexpected(std::string(
                "Failed to list sound devices: Connection failure: Connection refused")));
}

TEST(RunProgram, OutputStatusAndErrorText) {
  EXPECT_EQ(PulseCableSetup::run_program({"/bin/sh", "-c", "printf out; printf err >&2"}), "out");
  // With a status other than 0 the error output becomes the error, less its final newline; the
  // next check shows the status standing in when that output is empty.
  EXPECT_EQ(PulseCableSetup::run_program({"/bin/sh", "-c", "printf 'bad thing\\n' >&2; exit 3"}),
            std::unexpected(std::string("bad thing")));
  EXPECT_EQ(PulseCableSetup::run_program({"/bin/sh", "-c", "exit 4"}),
            std::unexpected(std::string("exit status 4")));
  EXPECT_FALSE(PulseCableSetup::run_program({"/nonexistent/program"}));
  // More output than a pipe holds, on both streams at once.
  auto big = PulseCableSetup::run_program(
      {"/bin/sh", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"});
  // Both streams must be drained together. A reader that waited for the end of the first would
  // leave the child blocked on a full second pipe, and both would wait forever.
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 300000u);
}

TEST(FindInPath, SearchesPathInOrder) {
  test::TempDir a, b;
  for (const auto& dir : {a.path(), b.path()}) {
    std::ofstream(dir / "tool") << "#!/bin/sh\n";
    fs::permissions(dir / "tool", fs::perms::owner_all);
  }
  fs::permissions(a.path() / "tool", fs::perms::owner_read);  // not executable: skipped
  // The double colon leaves an empty entry between the folders, and the search must get past it to
  // reach the second.
  test::ScopedEnv path("PATH", a.path().string() + "::" + b.path().string());
  EXPECT_EQ(PulseCableSetup::find_in_path("tool"), b.path() / "tool");
  EXPECT_EQ(PulseCableSetup::find_in_path("missing"), std::nullopt);
}

}  // namespace
}  // namespace voxhaven::platform

namespace voxhaven::platform {
namespace {

// The Linux banner keeps the shape of the vendor's: a note and its steps per case.
TEST(LinuxCableTexts, ShapeOfTheVendorTexts) {
  const VbCableTexts& linux = linux_cable_texts();
  const VbCableTexts& vendor = vendor_driver_texts();
  EXPECT_EQ(linux.installed.next_steps, vendor.installed.next_steps);
  EXPECT_EQ(linux.launched.next_steps.size(), 3u);
  EXPECT_EQ(linux.no_package.next_steps.size(), 2u);
  EXPECT_EQ(linux.package_found.next_steps.size(), 3u);
  for (const auto* text :
       {&linux.installed.note, &linux.launched.note, &linux.no_package.note,
        &linux.package_found.note, &linux.install_success, &linux.no_virtual_tip}) {
    // Nothing of the Windows driver's installation is promised here.
    for (const char* word : {"Windows", "UAC", "reboot", "Download"})
      EXPECT_EQ(text->find(word), std::string::npos) << *text;
  }
  // The literal is split after each opening quote mark because a hex escape takes in every hex
  // digit that follows, and the C, A and B of CABLE are such digits.
  EXPECT_EQ(linux.install_success,
            "Virtual cable created: \xE2\x80\x9C"
            "CABLE Input\xE2\x80\x9D and \xE2\x80\x9C"
            "CABLE Output\xE2\x80\x9D "
            "are ready now and come back at every login. Click Refresh and pick CABLE Input as "
            "Virtual Output.");
}

}  // namespace
}  // namespace voxhaven::platform
