/*
 * Tests the virtual cable support from the bottom up. Device names are matched and merged into one
 * list; that list, a setup path and a marker flag are turned into a status with its texts; bundle
 * folders are searched in a fixed order, and the setup found there is started through PowerShell.
 * The last tests run the install and status commands on a scripted audio host. There the marker
 * file carries state between calls: a successful install writes it, and a status call that sees
 * the devices removes it.
 */
#include "app/vbcable.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/cable_setup.h"
#include "app/commands.h"
#include "settings/records_json.h"
#include "support/app_handle_double.h"
#include "support/scoped_env.h"
#include "support/scripted_host.h"

namespace voxhaven {
namespace {

namespace fs = std::filesystem;
using audio::DeviceInfo;

// The name doubles as the id, so two devices built with the same name also share an id.
DeviceInfo device(std::string name, bool is_virtual = false) {
  DeviceInfo d;
  d.id = name;
  d.name = std::move(name);
  d.is_virtual = is_virtual;
  return d;
}

// Creates missing parent folders first, because an ofstream does not. The temporary stream closes
// at the end of its statement, so the file is complete on return.
void touch(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
}

// Neither the vendor's name nor the word "cable" is enough alone: "VB-Audio Point" and "Cable TV
// Audio" fail, while "vb audio cable" and "Cable Input Port" pass. Letter case does not matter,
// but an accented letter is not folded to its plain one, so "CÄBLE INPUT" fails.
TEST(VbCableNames, RecognisesTheDriversEndpoints) {
  struct Case {
    const char* name;
    bool cable;
  };
  for (auto [name, cable] :
       {Case{"VB-Audio Virtual Cable", true}, Case{"VBCABLE Line", true},
        Case{"Voicemeeter Input", false}, Case{"Cable Input Port", true},
        Case{"CABLE Output (VB-Audio Virtual Cable)", true}, Case{"vb audio cable", true},
        Case{"VB-Audio Point", false}, Case{"Cable TV Audio", false}, Case{"CÄBLE INPUT", false},
        Case{"", false}})
    EXPECT_EQ(is_vbcable_device_name(name), cable) << name;
}

TEST(VbCableNames, CollectsInputsAndOutputsInOrderWithoutRepeats) {
  // "Cable TV Audio" does not match by name. The first entry is taken for its is_virtual flag, and
  // the later one without the flag adds nothing.
  std::vector<DeviceInfo> outputs{device("Speakers"), device("Cable TV Audio", true),
                                  device("CABLE Input (VB-Audio Virtual Cable)", true),
                                  device("Cable TV Audio")};
  // Here "Cable TV Audio" carries no flag and is dropped, while the other two cable names match
  // without one.
  std::vector<DeviceInfo> inputs{device("Cable TV Audio"), device("my cable output"),
                                 device("CABLE Input (VB-Audio Virtual Cable)"),
                                 device("Desk Microphone")};
  EXPECT_EQ(collect_vbcable_output_names(outputs),
            (std::vector<std::string>{"Cable TV Audio", "CABLE Input (VB-Audio Virtual Cable)"}));
  EXPECT_EQ(collect_vbcable_input_names(inputs),
            (std::vector<std::string>{"my cable output", "CABLE Input (VB-Audio Virtual Cable)"}));
  // Outputs first; an input name already listed keeps the output's place.
  EXPECT_EQ(detected_vbcable_devices(outputs, inputs),
            (std::vector<std::string>{"Cable TV Audio", "CABLE Input (VB-Audio Virtual Cable)",
                                      "my cable output"}));
}

// Pins which input wins when several are present: detected devices first, then the marker, then a
// setup path, then nothing. So "installed" with the marker set still gives the installed texts and
// no pending reboot, and "launched_with_package" gives the launched texts although a package is
// there.
TEST(VbCableStatusCases, NotesStepsAndFlagsOfEachCase) {
  const VbCableTexts& t = vendor_driver_texts();
  struct Case {
    const char* name;
    std::vector<std::string> detected;
    std::optional<std::string> setup;
    bool marker;
    // Points into the shared texts, so a row names the expected group without copying its wording.
    const CableCaseTexts* texts;
    bool reboot;
  };
  const std::vector<Case> cases{
      {"installed",
       {"CABLE Output (VB-Audio Virtual Cable)"},
       std::nullopt,
       true,
       &t.installed,
       false},
      {"installed_with_package",
       {"CABLE Input"},
       "C:\\pkg\\VBCABLE_Setup_x64.exe",
       false,
       &t.installed,
       false},
      {"launched", {}, std::nullopt, true, &t.launched, true},
      {"launched_with_package", {}, "C:\\pkg\\VBCABLE_Setup.exe", true, &t.launched, true},
      {"no_package", {}, std::nullopt, false, &t.no_package, false},
      {"package_found", {}, "C:\\pkg\\VBCABLE_Setup.exe", false, &t.package_found, false},
  };
  for (const auto& c : cases) {
    VbCableStatus s = build_vbcable_status(c.detected, c.setup, c.marker, t);
    EXPECT_EQ(s.installed, !c.detected.empty()) << c.name;
    // bundled follows the setup path alone, whatever group of texts was chosen:
    // "installed_with_package" is both installed and bundled.
    EXPECT_EQ(s.bundled, c.setup.has_value()) << c.name;
    EXPECT_EQ(s.setup_path, c.setup) << c.name;
    EXPECT_EQ(s.detected_devices, c.detected) << c.name;
    EXPECT_EQ(s.note, c.texts->note) << c.name;
    EXPECT_EQ(s.next_steps, c.texts->next_steps) << c.name;
    EXPECT_EQ(s.awaiting_reboot, c.reboot) << c.name;
    EXPECT_EQ(s.attribution, t.attribution);
    EXPECT_EQ(s.license_url, "https://vb-audio.com/Services/licensing.htm");
    EXPECT_EQ(s.origin_url, "https://vb-audio.com");
  }
}

// The status cases compare against the same table the code reads, so a changed wording would pass
// there. Here the texts are spelled out, with arrows, dashes and curly quotes as UTF-8 bytes.
TEST(VbCableStatusCases, VendorTextsByteForByte) {
  const VbCableTexts& t = vendor_driver_texts();
  // The literal is broken after \x9C because a hex escape takes in every hex digit that follows:
  // the C and A of "CABLE" would become part of it.
  EXPECT_EQ(t.installed.note,
            "VB-CABLE appears to be installed. Select \xE2\x80\x9C"
            "CABLE Input\xE2\x80\x9D as Virtual Output in "
            "this app, and \xE2\x80\x9C"
            "CABLE Output\xE2\x80\x9D as the microphone in Discord / games / Zoom.");
  EXPECT_EQ(t.installed.next_steps,
            (std::vector<std::string>{"Set Virtual Output \xE2\x86\x92 CABLE Input",
                                      "In Discord/Zoom/games, set mic \xE2\x86\x92 CABLE Output",
                                      "Press Start in this app"}));
  EXPECT_EQ(t.launched.note,
            "Installer was launched but CABLE devices are not visible yet. Finish the VB-Audio "
            "wizard if it is "
            "still open, then reboot Windows and click Refresh.");
  EXPECT_EQ(t.launched.next_steps,
            (std::vector<std::string>{"Complete the VB-Audio installer (UAC)",
                                      "Reboot Windows when prompted",
                                      "Reopen this app \xE2\x86\x92 Refresh devices"}));
  EXPECT_EQ(t.no_package.note,
            "VB-CABLE package not found in app resources. Download from vb-audio.com");
  EXPECT_EQ(t.no_package.next_steps,
            (std::vector<std::string>{"Download VB-CABLE from vb-audio.com",
                                      "Install, reboot, then Refresh devices"}));
  EXPECT_EQ(t.package_found.note,
            "VB-CABLE is bundled with Quellora. Click Install to run the official VB-Audio setup "
            "(administrator "
            "rights required; reboot may be needed).");
  EXPECT_EQ(t.package_found.next_steps,
            (std::vector<std::string>{"Click Install VB-CABLE (UAC prompt)",
                                      "Finish the official VB-Audio wizard",
                                      "Reboot if Windows asks, then Refresh here"}));
  EXPECT_EQ(t.attribution,
            "VB-CABLE is a product of VB-Audio Software (vb-audio.com). It is donationware "
            "\xE2\x80\x94 all "
            "participations are welcome.");
  EXPECT_EQ(t.install_success,
            "Official VB-CABLE setup launched (UAC). Finish the VB-Audio installer, then reboot if "
            "prompted. "
            "After reboot, click Refresh and pick CABLE Input as Virtual Output.");
  // Without a package or devices the record is written with its nulls and empty lists.
  EXPECT_TRUE(
      to_json(build_vbcable_status({}, {}, false, t))
          .starts_with(
              R"({"installed":false,"bundled":false,"setup_path":null,"detected_devices":[],)"));
}

// Two candidates come from the first root, five from the second and three from the third, in that
// order. The paths are compared as joined text with ".." still in them, so none of these folders
// has to exist.
TEST(BundleSearch, CandidatesInOrder) {
  BundleSearchRoots roots{fs::path("/R"), fs::path("/W"), fs::path("/E")};
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& c : vbcable_bundle_candidates(roots))
    got.emplace_back(c.folder.string(), c.canonicalise);
  // The flag tells whether a hit is to be returned in canonical form. It is false for the resource
  // root's two folders and true for the rest.
  const std::vector<std::pair<std::string, bool>> expected{
      {"/R/vbcable", false},
      {"/R/resources/vbcable", false},
      {"/W/resources/vbcable", true},
      {"/W/desktop/resources/vbcable", true},
      {"/W/vendor/vbcable/extracted", true},
      {"/W/../vendor/vbcable/extracted", true},
      {"/W/../desktop/resources/vbcable", true},
      {"/E/resources/vbcable", true},
      {"/E/vbcable", true},
      {"/E/../../../resources/vbcable", true},
  };
  EXPECT_EQ(got, expected);
  // Roots that could not be obtained leave their candidates out.
  EXPECT_EQ(vbcable_bundle_candidates({std::nullopt, std::nullopt, fs::path("/E")}).size(), 3u);
  // The roots are independent: /R alone still gives its own two candidates, as /E alone gives
  // three above.
  EXPECT_EQ(vbcable_bundle_candidates({fs::path("/R"), std::nullopt, std::nullopt}).size(), 2u);
  EXPECT_TRUE(vbcable_bundle_candidates({}).empty());
}

// The 64-bit setup is preferred, with the other name as the fallback. The steps build on one
// folder, so their order matters: empty, fallback only, a folder in the way of the preferred name,
// then both files.
TEST(BundleSearch, SetupProgramInAFolder) {
  test::TempDir dir;
  EXPECT_EQ(find_vbcable_setup_exe(dir.path()), std::nullopt);
  touch(dir.path() / "VBCABLE_Setup.exe");
  EXPECT_EQ(find_vbcable_setup_exe(dir.path()), dir.path() / "VBCABLE_Setup.exe");
  // A folder under the 64-bit name is no setup program.
  fs::create_directories(dir.path() / "VBCABLE_Setup_x64.exe");
  // The entry has to be a file; checking that the name exists would return the folder here.
  EXPECT_EQ(find_vbcable_setup_exe(dir.path()), dir.path() / "VBCABLE_Setup.exe");
  // The folder has to go first, since a file cannot be created under a name a folder holds.
  fs::remove(dir.path() / "VBCABLE_Setup_x64.exe");
  touch(dir.path() / "VBCABLE_Setup_x64.exe");
  EXPECT_EQ(find_vbcable_setup_exe(dir.path()), dir.path() / "VBCABLE_Setup_x64.exe");
}

// Packages are added from the lowest priority to the highest. Each new one therefore either leaves
// the answer as it was or takes over, which shows the search order on real folders.
TEST(BundleSearch, ResourceFolderWinsAsJoinedOthersAreCanonical) {
  test::TempDir tree;
  const fs::path work = tree.path() / "work";
  const fs::path exe_dir = tree.path() / "bin";
  // This folder must exist although it stays empty: "work/../vendor" can be resolved on disk only
  // if "work" is there to step out of.
  fs::create_directories(work);
  fs::create_directories(exe_dir);
  // Only beside the working directory's parent: found through "..", returned canonical.
  touch(tree.path() / "vendor" / "vbcable" / "extracted" / "VBCABLE_Setup.exe");
  // The "res/../res" detour makes a joined path differ from its canonical form, so the last lookup
  // can tell which of the two was returned.
  BundleSearchRoots roots{tree.path() / "res" / ".." / "res", work, exe_dir};
  // The expected path is canonicalised too, because the temporary folder may itself be reached
  // through a symbolic link.
  EXPECT_EQ(find_vbcable_bundle_dir(roots),
            fs::canonical(tree.path()) / "vendor" / "vbcable" / "extracted");
  // The executable's folder comes after the working directory's.
  touch(exe_dir / "vbcable" / "VBCABLE_Setup.exe");
  EXPECT_EQ(find_vbcable_bundle_dir(roots),
            fs::canonical(tree.path()) / "vendor" / "vbcable" / "extracted");
  // A package in the resource folder wins, as joined (not canonicalised).
  touch(tree.path() / "res" / "vbcable" / "VBCABLE_Setup_x64.exe");
  EXPECT_EQ(find_vbcable_bundle_dir(roots), tree.path() / "res" / ".." / "res" / "vbcable");
  EXPECT_EQ(find_vbcable_bundle_dir({}), std::nullopt);
}

// PowerShell also accepts the curly quotes U+2018 to U+201B as single quotes, so these are doubled
// like the plain one. Double quotes, backticks and dollar signs mean nothing special inside a
// single-quoted literal and stay as they are. The cut-off bytes E2 80 at the end of a text pass
// through unchanged.
TEST(PowerShell, QuotesAreDoubledInsideTheLiterals) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (auto [in, out] :
       {Case{"C:\\Users\\O'Brien", "C:\\Users\\O''Brien"},
        Case{"O\xE2\x80\x99"
             "Brien",
             "O\xE2\x80\x99\xE2\x80\x99"
             "Brien"},
        Case{"\xE2\x80\x98\xE2\x80\x9A\xE2\x80\x9B",
             "\xE2\x80\x98\xE2\x80\x98\xE2\x80\x9A\xE2\x80\x9A\xE2\x80\x9B\xE2\x80\x9B"},
        Case{"\xE2\x80\x9C\"`$x", "\xE2\x80\x9C\"`$x"}, Case{"'", "''"}, Case{"", ""},
        Case{"\xE2\x80", "\xE2\x80"}})
    EXPECT_EQ(escape_single_quotes(in), out) << in;
  // The program and the working folder are separate literals, and both need the escaping.
  EXPECT_EQ(vbcable_setup_command("C:\\O'B\\VBCABLE_Setup_x64.exe", "C:\\O'B"),
            "Start-Process -FilePath 'C:\\O''B\\VBCABLE_Setup_x64.exe' -WorkingDirectory "
            "'C:\\O''B' -Verb RunAs");
}

// The process start is passed in as a function, so the test records the program and its arguments
// instead of running them.
TEST(PowerShell, LaunchStartsThePackagesSetupElevated) {
  test::TempDir tree;
  std::vector<std::pair<std::string, std::vector<std::string>>> started;
  // The lambda captures this by reference: setting it later makes the next start fail without
  // building a new function.
  std::optional<std::string> fail;
  StartProgram start =
      [&](const std::string& program,
          const std::vector<std::string>& args) -> std::expected<void, std::string> {
    // Recorded before the failure check, so a start that fails is counted as well.
    started.emplace_back(program, args);
    if (fail) return std::unexpected(*fail);
    return {};
  };
  BundleSearchRoots roots{tree.path() / "R", std::nullopt, std::nullopt};
  EXPECT_EQ(launch_vbcable_setup(roots, start),
            std::unexpected(std::string("Bundled VB-CABLE package not found")));
  // With no package the launch has to give up before it starts a program.
  EXPECT_TRUE(started.empty());

  const fs::path folder = tree.path() / "R" / "vbcable";
  touch(folder / "VBCABLE_Setup_x64.exe");
  auto launched = launch_vbcable_setup(roots, start);
  EXPECT_EQ(launched, vendor_driver_texts().install_success);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].first, "powershell");
  // The path is expected as joined, not canonical, because the package lies under the resource
  // root. The whole command is one argument after -Command.
  EXPECT_EQ(
      started[0].second,
      (std::vector<std::string>{
          "-NoProfile", "-ExecutionPolicy", "Bypass", "-Command",
          vbcable_setup_command((folder / "VBCABLE_Setup_x64.exe").string(), folder.string())}));
  // The starter's own message must be kept, appended to the launch's prefix.
  fail = "The system cannot find the file specified. (os error 2)";
  EXPECT_EQ(launch_vbcable_setup(roots, start),
            std::unexpected(
                std::string("Failed to launch VB-CABLE setup: The system cannot find the file "
                            "specified. (os error 2)")));
}

// The driver commands with the marker file in the per-user data folder.
class DriverCommandsTest : public ::testing::Test {
 protected:
  // Stands in for the package search and the installer. A test sets the two fields to choose what
  // the commands get back, so neither a bundle folder nor PowerShell is involved.
  struct Cable : CableSetup {
    std::optional<std::string> find_setup(AppHandle&) override { return setup; }
    std::expected<std::string, std::string> install(AppHandle&) override { return result; }
    const VbCableTexts& texts() const override { return vendor_driver_texts(); }
    std::optional<std::string> setup;
    std::expected<std::string, std::string> result = "done";
  };

  // The commands receive the app and the cable but not the host. The scripted devices reach them
  // through the AppState managed here, so this has to come before any command.
  void SetUp() override {
    ASSERT_TRUE(app.states().manage(std::make_shared<AppState>(host, AppConfig{})));
  }
  fs::path marker() const { return home.path() / "quellora-voxhaven" / "vbcable-install-pending"; }

  // Must stay above config_home: members are initialised in declaration order, and the variable is
  // set from this folder's path. It also keeps the marker out of the real user's settings.
  test::TempDir home;
  test::ScopedEnv config_home{"XDG_CONFIG_HOME", home.path().string()};
  std::shared_ptr<testing::ScriptedHost> host = std::make_shared<testing::ScriptedHost>();
  testing::AppHandleDouble app;
  Cable cable;
};

// A marker left by a failed install would make later status calls ask for a reboot. The failing
// call therefore comes first, while no earlier marker can hide a mistake.
TEST_F(DriverCommandsTest, InstallWritesTheMarkerOnlyOnSuccess) {
  cable.result = std::unexpected("no way");
  EXPECT_EQ(install_vbcable(app, cable), std::unexpected(std::string("no way")));
  EXPECT_FALSE(fs::exists(marker()));
  cable.result = "done";
  EXPECT_EQ(install_vbcable(app, cable), "done");
  std::ifstream in(marker());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "1");
}

// Walks one app through the whole course: no package, package found, setup launched, devices
// visible, listings failing. The steps share the host, the cable and the marker file, so they
// cannot be reordered.
TEST_F(DriverCommandsTest, StatusFollowsDevicesMarkerAndPackage) {
  const VbCableTexts& t = vendor_driver_texts();
  host->add(testing::speaker("Speakers"));
  VbCableStatus s = get_vbcable_status(app, cable);
  EXPECT_EQ(s.note, t.no_package.note);
  cable.setup = "/pkg/VBCABLE_Setup.exe";
  s = get_vbcable_status(app, cable);
  EXPECT_EQ(s.note, t.package_found.note);
  EXPECT_EQ(s.setup_path, "/pkg/VBCABLE_Setup.exe");

  // cable.setup is still set, so the next status shows the marker winning over the package.
  ASSERT_TRUE(install_vbcable(app, cable));
  s = get_vbcable_status(app, cable);
  EXPECT_TRUE(s.awaiting_reboot);
  EXPECT_EQ(s.note, t.launched.note);
  // Asking for the status must not use up the marker while the devices are still absent.
  EXPECT_TRUE(fs::exists(marker()));

  // The endpoints appear: the marker goes, the package is still reported.
  host->add(testing::microphone("CABLE Output (VB-Audio Virtual Cable)"));
  host->add(testing::speaker("CABLE Input (VB-Audio Virtual Cable)"));
  s = get_vbcable_status(app, cable);
  EXPECT_TRUE(s.installed);
  EXPECT_FALSE(s.awaiting_reboot);
  EXPECT_TRUE(s.bundled);
  EXPECT_EQ(s.note, t.installed.note);
  // The output comes first although the microphone was added to the host before it: the order is
  // by direction, not by arrival.
  EXPECT_EQ(s.detected_devices,
            (std::vector<std::string>{"CABLE Input (VB-Audio Virtual Cable)",
                                      "CABLE Output (VB-Audio Virtual Cable)"}));
  EXPECT_FALSE(fs::exists(marker()));

  // Listings that fail count as no devices.
  host->fail_input_enumeration("gone");
  host->fail_output_enumeration("gone");
  // The devices were not removed from the host, so the change to not installed comes from the
  // failed listings. The command still returns a status rather than an error.
  EXPECT_FALSE(get_vbcable_status(app, cable).installed);
}

}  // namespace
}  // namespace voxhaven
