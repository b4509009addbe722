/*
 * Sends command calls through the dispatcher against a real AppState and checks the answers
 * together with what they change. The fixture joins that state to doubles for the sound devices,
 * start at login, the cable set-up, the tray and the opening of addresses, and puts the settings
 * file in a temporary folder. Settings live in three places, the stored copy, the engine's live
 * parameters and the file, and many tests check which of them a command changed or left alone.
 * Tray work is measured by counters, which a test notes before the call and compares after it.
 */
#include "app/commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/tray_ui.h"
#include "base/logging.h"
#include "settings/records_json.h"
#include "settings/settings_file.h"
#include "shell/invoke.h"
#include "support/app_handle_double.h"
#include "support/autostart_double.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/scripted_host.h"

namespace voxhaven {
namespace {

using nlohmann::json;
using testing::microphone;
using testing::speaker;

// 16 x 16 opaque pixels, enough for the tray's status icon.
const std::vector<std::uint8_t>& icon_pixels() {
  // Four bytes a pixel, 1024 in all. Static, so the reference handed out stays valid for the whole
  // run.
  static const std::vector<std::uint8_t> pixels(16 * 16 * 4, 200);
  return pixels;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A cable set-up that answers what it is told to.
struct CableDouble : CableSetup {
  std::optional<std::string> find_setup(AppHandle&) override { return setup; }
  std::expected<std::string, std::string> install(AppHandle&) override {
    ++installs;
    return result;
  }
  const VbCableTexts& texts() const override { return own_texts; }

  // A copy of the vendor's texts, so a test can change one piece of advice here alone; until then
  // the hints match those made with vendor_driver_texts().
  VbCableTexts own_texts = vendor_driver_texts();
  std::optional<std::string> setup;
  std::expected<std::string, std::string> result = "installed";
  int installs = 0;
};

// What a call was answered with: the body text or the error, or nothing at all.
struct Answer {
  bool handled = false;
  int answers = 0;
  std::optional<std::string> body;
  std::optional<std::string> error;
};

class CommandsTest : public ::testing::Test {
 protected:
  // State and tray are built before the first command because the commands reach them through the
  // app. The first ASSERT comes after state is set, which TearDown needs even when SetUp stops
  // halfway.
  void SetUp() override {
    host->add(microphone("Headset Microphone"));
    host->add(microphone("Desk Microphone"));
    cable_output = host->add(speaker("CABLE Input"));
    host->add(speaker("Speakers"));
    AppConfig settings;
    settings.engine.priority_input_id = "Headset Microphone";
    settings.engine.secondary_input_id = "Desk Microphone";
    settings.engine.output_id = "CABLE Input";
    state = std::make_shared<AppState>(host, settings);
    // The engine's live parameters are a copy apart from the stored settings. Both start out
    // equal, so a later difference comes from a command or from the test itself.
    state->engine.config()->replace(settings.engine);
    ASSERT_TRUE(app.states().manage(state));
    // Handed over as the interface type, not as the double's own, because that is the type the
    // commands know.
    ASSERT_TRUE(app.states().manage(std::shared_ptr<Autostart>(autostart)));
    app.icon = WindowIcon{16, 16, icon_pixels()};
    auto menu = build_tray_menu(app, *state);
    ASSERT_TRUE(menu);
    ASSERT_TRUE(
        app.tray().create_icon({"main", *make_tray_icon(app, false), *menu, "tip", {}, {}}));
    icon = app.tray_double.icon("main");
    platform_.open_address = [this](const std::string& url) -> std::expected<void, std::string> {
      opened.push_back(url);
      if (open_fails) return std::unexpected(*open_fails);
      return {};
    };
    platform_.cable = cable;
  }

  void TearDown() override {
    // The engine is stopped under its control lock. This also runs when a failed ASSERT left a
    // test with the engine still going.
    std::lock_guard lock(state->engine.control_lock());
    state->engine.stop();
  }

  Answer call(const std::string& name, InvokePayload payload = json::object()) {
    auto out = std::make_shared<Answer>();
    Invoke invoke{name, std::move(payload), "main", &app,
                  InvokeResolver(name, [out](InvokeAnswer a) {
                    ++out->answers;
                    if (a) {
                      out->body = answer_body(*a);
                    } else {
                      out->error = a.error();
                    }
                  })};
    const bool handled = dispatch_command(invoke, platform_);
    if (!handled) {
      // Unanswered: the resolver is still open for the framework's own text.
      EXPECT_FALSE(invoke.resolver.answered()) << name;
      // The open resolver is closed by hand, in the framework's place. Only now does the callback
      // run, so an unhandled call comes back with one answer and the error text "framework"; the
      // handled flag is what tells the two kinds apart.
      invoke.resolver.reject("framework");
    }
    Answer result = *out;
    result.handled = handled;
    if (handled) result.answers = out->answers;
    return result;
  }

  AppConfig stored() {
    // The copy is made under the mutex and the lock ends with the call, so tests can compare the
    // copy while commands change the original.
    std::lock_guard lock(state->settings_mutex);
    return state->settings;
  }
  std::filesystem::path settings_file() const {
    return home.path() / "quellora-voxhaven" / "config.json";
  }
  // The counters may already hold what SetUp caused, so tests look at differences, not totals.
  int menu_sets() {
    std::lock_guard lock(icon->mutex);
    return icon->menu_sets;
  }
  int tooltip_sets() {
    std::lock_guard lock(icon->mutex);
    return icon->tooltip_sets;
  }
  // The menu's status line and start/stop entry.
  std::pair<std::string, std::string> menu_state_lines() {
    std::lock_guard lock(icon->mutex);
    // Positions 0 and 3 follow the order of the built menu; inserting an entry before them needs
    // new numbers here. A missing entry or one of another kind throws and fails the test.
    return {std::get<platform::MenuItem>(icon->menu.entries.at(0)).text,
            std::get<platform::MenuItem>(icon->menu.entries.at(3)).text};
  }

  // Declared before config_home, whose initialiser reads its path; with the order reversed it
  // would read an object not yet built.
  test::TempDir home;
  test::ScopedEnv config_home{"XDG_CONFIG_HOME", home.path().string()};
  std::shared_ptr<testing::ScriptedHost> host = std::make_shared<testing::ScriptedHost>();
  testing::ScriptedDevicePtr cable_output;
  std::shared_ptr<testing::AutostartDouble> autostart =
      std::make_shared<testing::AutostartDouble>();
  std::shared_ptr<CableDouble> cable = std::make_shared<CableDouble>();
  testing::AppHandleDouble app;
  std::shared_ptr<AppState> state;
  std::shared_ptr<testing::TrayIconDouble> icon;
  std::vector<std::string> opened;
  std::optional<std::string> open_fails;
  CommandPlatform platform_;
};

// Compared as text, so the order of keys and the form 0.0 count as well as the values.
const std::string kStoppedStatus =
    R"({"running":false,"active_source":"stopped","priority_level":0.0,"secondary_level":0.0,)"
    R"("output_level":0.0,"priority_gate":false,"error":null,"warning":null,"priority_connected":false,)"
    R"("secondary_connected":false,"output_connected":false,"sample_rate":null,"frames_processed":0})";

TEST(MatchCommand, ExactNamesOnly) {
  const std::vector<std::string> names{"get_config",           "get_status",
                                       "list_inputs",          "list_outputs",
                                       "start_engine",         "stop_engine",
                                       "set_app_prefs",        "set_engine_config",
                                       "get_setup_hints",      "install_vbcable",
                                       "get_vbcable_status",   "open_vb_cable_page",
                                       "get_default_keybinds", "get_active_source_label"};
  for (const auto& name : names) {
    auto id = match_command(name);
    ASSERT_TRUE(id) << name;
    // Turning the id back into a name shows that no two names share an id.
    EXPECT_EQ(command_name(*id), name);
  }
  // Near misses: another case, a space at the end, camel case, one letter short, empty, the same
  // length with a different last letter, a plugin's command and one character too many.
  for (const char* name : {"Get_config", "get_config ", "getConfig", "get_confi", "", "get_statuz",
                           "plugin:app|version", "get_active_source_label_"}) {
    EXPECT_FALSE(match_command(name)) << name;
  }
  // The length of 11 takes the closing NUL into the name. A comparison that stopped at the NUL
  // would see get_config and accept it.
  EXPECT_FALSE(match_command(std::string_view("get_config\0", 11)));
}

TEST_F(CommandsTest, EveryCommandAnswersExactlyOnce) {
  const json engine = json::parse(to_json(stored().engine));
  // Order matters for the engine: it is started and then stopped, so the commands after that meet
  // a stopped one.
  const std::vector<std::pair<std::string, json>> calls{
      {"get_config", {}},           {"get_status", {}},
      {"list_inputs", {}},          {"list_outputs", {}},
      {"start_engine", {}},         {"stop_engine", {}},
      {"set_app_prefs", {}},        {"set_engine_config", {{"engine", engine}}},
      {"get_setup_hints", {}},      {"install_vbcable", {}},
      {"get_vbcable_status", {}},   {"open_vb_cable_page", {}},
      {"get_default_keybinds", {}}, {"get_active_source_label", {{"source", "priority"}}}};
  for (const auto& [name, args] : calls) {
    Answer a = call(name, args.is_null() ? json::object() : args);
    EXPECT_TRUE(a.handled) << name;
    EXPECT_EQ(a.answers, 1) << name;
    EXPECT_TRUE(a.body) << name << ": " << a.error.value_or("");
  }
  // One install from install_vbcable; asking for the cable's status must not start another.
  EXPECT_EQ(cable->installs, 1);
}

TEST_F(CommandsTest, UnknownNamesAreLeftToTheFramework) {
  for (const char* name : {"Get_config", "get_config ", "getConfig", "no_such_command"}) {
    Answer a = call(name);
    EXPECT_FALSE(a.handled) << name;
  }
}

// Every failure of argument reading: the framework's text, and nothing changed.
TEST_F(CommandsTest, ArgumentErrorsAnswerTheFrameworkTextAndChangeNothing) {
  struct Case {
    const char* command;
    InvokePayload payload;
    std::string error;
  };
  // The rows also settle finer points. In the second row both flags are wrong and the error names
  // start_minimized, though minimize_to_tray sorts first in the json: arguments are read in the
  // command's own order. Key names are matched exactly, so Engine counts as missing, while a null
  // engine is present but of the wrong type. An array is accepted as a form of the engine but must
  // have all 14 elements; the row gives 7.
  const std::vector<Case> cases{
      {"set_app_prefs", json{{"start_minimized", "yes"}, {"auto_start_engine", false}},
       "invalid args `start_minimized` for command `set_app_prefs`: invalid type: string \"yes\", "
       "expected a "
       "boolean"},
      {"set_app_prefs", json{{"minimize_to_tray", 1}, {"start_minimized", 0}},
       "invalid args `start_minimized` for command `set_app_prefs`: invalid type: integer `0`, "
       "expected a "
       "boolean"},
      {"set_app_prefs",
       json{{"auto_start_engine", false}, {"keybinds", {{"toggle_engine", "Ctrl+K"}}}},
       "invalid args `keybinds` for command `set_app_prefs`: missing field `show_window`"},
      {"set_app_prefs", json{{"keybinds", "Ctrl+K"}},
       "invalid args `keybinds` for command `set_app_prefs`: invalid type: string \"Ctrl+K\", "
       "expected struct "
       "Keybinds"},
      {"set_engine_config", json::object(),
       "invalid args `engine` for command `set_engine_config`: command set_engine_config missing "
       "required key "
       "engine"},
      {"set_engine_config", json{{"Engine", json::object()}},
       "invalid args `engine` for command `set_engine_config`: command set_engine_config missing "
       "required key "
       "engine"},
      {"set_engine_config", json{{"engine", nullptr}},
       "invalid args `engine` for command `set_engine_config`: invalid type: null, expected struct "
       "EngineConfig"},
      {"set_engine_config",
       json{{"engine",
             {{"priority_input_id", ""},
              {"secondary_input_id", ""},
              {"output_id", ""},
              {"threshold", 0.5},
              {"hold_ms", 10},
              {"crossfade_ms", 5}}}},
       "invalid args `engine` for command `set_engine_config`: missing field `exclusive`"},
      {"set_engine_config", json{{"engine", json::array({"", "", "", 0.1, 1, 2, 1.0})}},
       "invalid args `engine` for command `set_engine_config`: invalid length 7, expected struct "
       "EngineConfig "
       "with 14 elements"},
      {"get_active_source_label", json{{"source", "Secondary"}},
       "invalid args `source` for command `get_active_source_label`: unknown variant `Secondary`, "
       "expected one "
       "of `priority`, `secondary`, `silence`, `stopped`"},
      {"get_active_source_label", json::object(),
       "invalid args `source` for command `get_active_source_label`: command "
       "get_active_source_label missing "
       "required key source"},
      {"get_active_source_label", json{{"source", nullptr}},
       "invalid args `source` for command `get_active_source_label`: invalid type: null, expected "
       "string or "
       "map"},
      {"set_app_prefs", std::vector<std::uint8_t>{1, 2},
       "invalid args `auto_start_engine` for command `set_app_prefs`: command set_app_prefs "
       "expected a value "
       "for key auto_start_engine but the IPC call used a bytes payload"},
      {"set_engine_config", std::vector<std::uint8_t>{},
       "invalid args `engine` for command `set_engine_config`: command set_engine_config expected "
       "a value for "
       "key engine but the IPC call used a bytes payload"},
      {"get_active_source_label", std::vector<std::uint8_t>{0},
       "invalid args `source` for command `get_active_source_label`: command "
       "get_active_source_label expected "
       "a value for key source but the IPC call used a bytes payload"},
  };
  const AppConfig before = stored();
  const auto live_before = state->engine.config()->copy();
  for (const auto& c : cases) {
    Answer a = call(c.command, c.payload);
    EXPECT_TRUE(a.handled);
    EXPECT_EQ(a.answers, 1);
    EXPECT_EQ(a.error, c.error) << c.command;
  }
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(state->engine.config()->copy(), live_before);
  // A row with one good and one bad flag must not get as far as saving, so no file may appear.
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
  EXPECT_TRUE(autostart->calls.empty());
}

TEST_F(CommandsTest, KeysThatNoCommandReadsAreIgnored) {
  // The camel-case flag is not read: nothing is given, yet the call saves and rebuilds.
  autostart->enabled = true;
  const int menus = menu_sets();
  // A null counts as not given, so start_minimized keeps its true instead of failing like the
  // wrong types above.
  Answer a = call("set_app_prefs", json{{"autoStartEngine", true}, {"start_minimized", nullptr}});
  ASSERT_TRUE(a.body) << a.error.value_or("");
  EXPECT_EQ(*a.body, to_json(stored()));
  EXPECT_FALSE(stored().auto_start_engine);
  EXPECT_TRUE(stored().start_minimized);
  EXPECT_EQ(read_file(settings_file()), to_pretty_json(stored()));
  EXPECT_EQ(menu_sets(), menus + 1);
  // Arguments that are not an object give nothing either.
  EXPECT_TRUE(call("set_app_prefs", json::array({true})).body);
  EXPECT_TRUE(call("set_app_prefs", json("x")).body);
  // Commands without page arguments take any payload, bytes included.
  EXPECT_EQ(call("get_status", std::vector<std::uint8_t>{1}).body, kStoppedStatus);
  EXPECT_EQ(call("get_status", json{{"engine", nullptr}}).body, kStoppedStatus);
}

TEST_F(CommandsTest, FixedAnswers) {
  {
    // The inner block frees the mutex before the call. A command that locks it on this same thread
    // would otherwise never return. The stored shortcuts are changed so that the expected answer
    // can only come from the defaults.
    std::lock_guard lock(state->settings_mutex);
    state->settings.keybinds = {"Ctrl+A", "Ctrl+B"};
  }
  EXPECT_EQ(call("get_default_keybinds").body,
            R"({"toggle_engine":"Ctrl+Alt+Shift+M","show_window":"Ctrl+Alt+Shift+I"})");
  struct Case {
    json source;
    const char* label;
  };
  // The last case gives the source as an object with one key, the variant's name, and a null
  // value; it means the same as the plain text.
  for (const auto& [source, label] :
       {Case{"priority", "Priority mic"}, Case{"secondary", "Fallback mic"},
        Case{"silence", "Silence"}, Case{"stopped", "Stopped"},
        Case{{{"silence", nullptr}}, "Silence"}}) {
    EXPECT_EQ(call("get_active_source_label", json{{"source", source}}).body, json(label).dump())
        << source;
  }
  EXPECT_EQ(call("get_status").body, kStoppedStatus);
}

TEST_F(CommandsTest, GetConfigReportsStartAtLoginAsTheSystemHasIt) {
  autostart->enabled = false;
  Answer a = call("get_config");
  AppConfig expected = stored();
  ASSERT_TRUE(expected.start_with_windows);
  // Only this field of the answer comes from the system; the rest is the stored settings. The last
  // check shows that asking does not correct the stored flag.
  expected.start_with_windows = false;
  EXPECT_EQ(a.body, to_json(expected));
  EXPECT_TRUE(stored().start_with_windows);
}

TEST_F(CommandsTest, DeviceListsAndTheirFailure) {
  EXPECT_EQ(call("list_inputs").body, to_json(*audio::list_input_devices(*host)));
  EXPECT_EQ(call("list_outputs").body, to_json(*audio::list_output_devices(*host)));
  // Both listings fail from here on. The hints then answer with the output listing's error, since
  // virtual outputs are looked for among outputs alone.
  host->fail_input_enumeration("no inputs today");
  host->fail_output_enumeration("no outputs today");
  // The listing's own text, passed through unchanged.
  EXPECT_EQ(call("list_inputs").error, audio::list_input_devices(*host).error());
  EXPECT_EQ(call("list_outputs").error, audio::list_output_devices(*host).error());
  EXPECT_EQ(call("get_setup_hints").error, audio::list_output_devices(*host).error());
}

TEST_F(CommandsTest, SetupHintsFollowTheVirtualOutputs) {
  SetupHints with = *get_setup_hints(*host, vendor_driver_texts());
  EXPECT_TRUE(with.has_virtual_output);
  ASSERT_EQ(with.virtual_outputs.size(), 1u);
  EXPECT_EQ(with.virtual_outputs[0].name, "CABLE Input");
  EXPECT_EQ(with.tip, kTipVirtualFound);
  // Equal because the cable double still holds the vendor's texts at this point.
  EXPECT_EQ(call("get_setup_hints").body, to_json(with));

  testing::ScriptedHost plain;
  plain.add(speaker("Speakers"));
  EXPECT_EQ(
      to_json(*get_setup_hints(plain, vendor_driver_texts())),
      R"({"has_virtual_output":false,"virtual_outputs":[],"tip":"Windows does not let apps invent a )"
      R"(system microphone without a driver. Install free VB-Audio Virtual Cable, set this app's Virtual )"
      R"(Output to \"CABLE Input\", then choose \"CABLE Output\" as the microphone in Discord, Zoom, games, )"
      R"(etc."})");
  // The byte counts pin the texts' lengths, so a stray edit shows even where the text itself is
  // used for the expected value.
  EXPECT_EQ(kTipVirtualFound.size(), 132u);
  EXPECT_EQ(vendor_driver_texts().no_virtual_tip.size(), 230u);
  // Without a virtual output the platform's cable set-up gives its own advice.
  cable->own_texts.no_virtual_tip = "make one";
  host->remove(cable_output);
  // The tip now comes from the changed text of the double, which shows that the command asks the
  // cable set-up and not the vendor's table.
  EXPECT_EQ(call("get_setup_hints").body,
            R"({"has_virtual_output":false,"virtual_outputs":[],"tip":"make one"})");
}

TEST_F(CommandsTest, OpenVbCablePageOpensTheVendorPage) {
  // A command with nothing to report answers the json null, which is a success and not a missing
  // body.
  EXPECT_EQ(call("open_vb_cable_page").body, "null");
  EXPECT_EQ(opened, std::vector<std::string>{"https://vb-audio.com/Cable/"});
  open_fails = "No such file or directory (os error 2)";
  EXPECT_EQ(call("open_vb_cable_page").error,
            "Failed to open URL: No such file or directory (os error 2)");
}

TEST_F(CommandsTest, StartAndStopEngine) {
  {
    std::lock_guard lock(state->settings_mutex);
    // Only the stored section is changed; the live one still has the old value. Starting must copy
    // stored to live, which the check for 0.5 after the start proves. The value is exact in
    // binary, so plain equality works.
    state->settings.engine.threshold = 0.5f;
  }
  const int tooltips = tooltip_sets();
  Answer started = call("start_engine");
  ASSERT_TRUE(started.body) << started.error.value_or("");
  EXPECT_TRUE(json::parse(*started.body)["running"].get<bool>());
  EXPECT_EQ(state->engine.config()->copy().threshold, 0.5f);
  EXPECT_EQ(tooltip_sets(), tooltips + 1);
  // The menu now offers what its entry does.
  EXPECT_EQ(menu_state_lines().second, "Stop switcher");
  EXPECT_NE(menu_state_lines().first, "Status: Stopped");

  // Started again while running: the live parameters take the stored section again.
  {
    std::lock_guard lock(state->settings_mutex);
    state->settings.engine.threshold = 0.25f;
  }
  started = call("start_engine");
  ASSERT_TRUE(started.body);
  EXPECT_EQ(state->engine.config()->copy().threshold, 0.25f);

  Answer stopped = call("stop_engine");
  ASSERT_TRUE(stopped.body);
  EXPECT_FALSE(json::parse(*stopped.body)["running"].get<bool>());
  EXPECT_EQ(menu_state_lines(),
            (std::pair<std::string, std::string>("Status: Stopped", "Start switcher")));
  // Stopping a stopped engine answers the stopped status and still refreshes the tray.
  const int before = tooltip_sets();
  EXPECT_TRUE(call("stop_engine").body);
  EXPECT_EQ(tooltip_sets(), before + 1);
}

TEST_F(CommandsTest, StartEngineFailureLeavesTheTrayAlone) {
  {
    std::lock_guard lock(state->settings_mutex);
    state->settings.engine.priority_input_id.clear();
    state->settings.engine.secondary_input_id.clear();
  }
  const int tooltips = tooltip_sets();
  Answer a = call("start_engine");
  ASSERT_TRUE(a.error);
  EXPECT_EQ(a.error, state->engine.start().error());
  EXPECT_EQ(tooltip_sets(), tooltips);
  // The live section took the stored one before the start failed, and it is not put back.
  EXPECT_EQ(state->engine.config()->copy().priority_input_id, "");
}

TEST_F(CommandsTest, SetAppPrefsSavesStoresAndRebuilds) {
  const int menus = menu_sets();
  Answer a = call("set_app_prefs", json{{"auto_start_engine", true},
                                        {"start_minimized", false},
                                        {"start_with_windows", false},
                                        {"minimize_to_tray", false}});
  ASSERT_TRUE(a.body) << a.error.value_or("");
  AppConfig now = stored();
  EXPECT_TRUE(now.auto_start_engine);
  EXPECT_FALSE(now.start_minimized);
  EXPECT_FALSE(now.start_with_windows);
  EXPECT_FALSE(now.minimize_to_tray);
  // One call, because start_with_windows was given; the three other flags do not concern the
  // system.
  EXPECT_EQ(autostart->calls, std::vector<bool>{false});
  EXPECT_EQ(*a.body, to_json(now));
  EXPECT_EQ(read_file(settings_file()), to_pretty_json(now));
  EXPECT_EQ(menu_sets(), menus + 1);
  EXPECT_EQ(app.shortcut_double.unregister_all_calls, 0);
}

TEST_F(CommandsTest, SetAppPrefsFailuresKeepTheStoredSettings) {
  const AppConfig before = stored();
  autostart->fail = "Open Run key: Permission denied (os error 13)";
  // Start at login is refused, and the good auto_start_engine in the same call is not stored
  // either.
  Answer a = call("set_app_prefs", json{{"start_with_windows", true}, {"auto_start_engine", true}});
  EXPECT_EQ(a.error, "Open Run key: Permission denied (os error 13)");
  EXPECT_EQ(stored(), before);
  autostart->fail.reset();

  // A toggle text the shortcut service cannot read: logged, returned, nothing saved.
  testing::LogCapture log(logging::kApp);
  a = call("set_app_prefs",
           json{{"keybinds", {{"toggle_engine", "Ctrl+Nope"}, {"show_window", "Ctrl+I"}}}});
  ASSERT_TRUE(a.error);
  EXPECT_TRUE(a.error->starts_with("Invalid toggle hotkey 'Ctrl+Nope': ")) << *a.error;
  EXPECT_EQ(log.messages(), std::vector<std::string>{"hotkey re-register: " + *a.error});
  EXPECT_EQ(stored(), before);
  // Covers both failures so far: start at login and shortcuts are dealt with before the file is
  // written.
  EXPECT_FALSE(std::filesystem::exists(settings_file()));

  // The settings file cannot be written: its text comes back, nothing is stored.
  std::filesystem::create_directories(home.path());
  // A plain file in the folder's place makes creating the folder fail, and does so for root too,
  // which a permission would not.
  std::ofstream(home.path() / "quellora-voxhaven") << "a file where the folder should be";
  a = call("set_app_prefs", json{{"auto_start_engine", true}});
  ASSERT_TRUE(a.error);
  EXPECT_TRUE(a.error->starts_with("Create config dir: ")) << *a.error;
  EXPECT_EQ(stored(), before);
}

TEST_F(CommandsTest, SetAppPrefsReregistersOnlyChangedShortcuts) {
  // The same texts: the shortcut service is left alone.
  Answer a = call("set_app_prefs", json{{"keybinds", json::parse(to_json(default_keybinds()))}});
  ASSERT_TRUE(a.body) << a.error.value_or("");
  EXPECT_EQ(app.shortcut_double.unregister_all_calls, 0);
  // A difference in letter case counts as a change.
  a = call("set_app_prefs",
           json{{"keybinds",
                 {{"toggle_engine", "ctrl+alt+shift+m"}, {"show_window", "Ctrl+Alt+Shift+I"}}}});
  ASSERT_TRUE(a.body) << a.error.value_or("");
  EXPECT_EQ(app.shortcut_double.unregister_all_calls, 1);
  EXPECT_EQ(stored().keybinds.toggle_engine, "ctrl+alt+shift+m");
  // Only the toggle text differed, yet both are registered again, because unregistering clears
  // them all at once.
  EXPECT_EQ(app.shortcut_double.registered.size(), 2u);
}

TEST_F(CommandsTest, SetEngineConfigAppliesAtOnceAndRebuildsOnlyForDevices) {
  audio::EngineConfig engine = stored().engine;
  engine.threshold = 0.3f;
  const int menus = menu_sets();
  const int tooltips = tooltip_sets();
  Answer a = call("set_engine_config", json{{"engine", json::parse(to_json(engine))}});
  ASSERT_TRUE(a.body) << a.error.value_or("");
  // The whole section passes through json and back, so equality also needs the float 0.3 to
  // survive the trip.
  EXPECT_EQ(stored().engine, engine);
  EXPECT_EQ(state->engine.config()->copy(), engine);
  EXPECT_EQ(read_file(settings_file()), to_pretty_json(stored()));
  // The threshold leaves the menu as it is; just the tooltip is refreshed.
  EXPECT_EQ(menu_sets(), menus);
  EXPECT_EQ(tooltip_sets(), tooltips + 1);

  engine.output_id = "Speakers";
  a = call("set_engine_config", json{{"engine", json::parse(to_json(engine))}});
  ASSERT_TRUE(a.body);
  // Counted from before the first call, so this one rebuild belongs to the changed output.
  EXPECT_EQ(menu_sets(), menus + 1);
  EXPECT_EQ(*a.body, to_json(stored()));
}

TEST_F(CommandsTest, SetEngineConfigThatCannotSaveKeepsOnlyTheLiveParameters) {
  std::ofstream(home.path() / "quellora-voxhaven") << "not a folder";
  const AppConfig before = stored();
  audio::EngineConfig engine = before.engine;
  engine.hold_ms = 900;
  Answer a = call("set_engine_config", json{{"engine", json::parse(to_json(engine))}});
  ASSERT_TRUE(a.error);
  EXPECT_TRUE(a.error->starts_with("Create config dir: ")) << *a.error;
  EXPECT_EQ(stored(), before);
  // The live parameters are changed before the save and stay changed when it fails, so they differ
  // from the stored settings until a start copies the stored section over them.
  EXPECT_EQ(state->engine.config()->copy().hold_ms, 900u);
}

// Texts that would make the settings file too large for the next start are refused
// before anything changes: nothing is stored, saved, applied or registered.
TEST_F(CommandsTest, OverlongDeviceIdsAndShortcutsAreRefusedAndNothingIsSaved) {
  const AppConfig before = stored();
  const std::string at_limit_id(kMaxDeviceIdBytes, 'd');
  const std::string over_id(kMaxDeviceIdBytes + 1, 'd');
  const std::string huge_id(1000000, 'd');
  const std::string over_keys(kMaxShortcutBytes + 1, 'k');
  struct Case {
    const char* name;
    std::string command;
    json args;
    std::string error;
  };
  // Starts from the untouched section and changes one id, so the error can only be about that
  // field.
  auto engine_with = [&](std::string audio::EngineConfig::*field, const std::string& id) {
    audio::EngineConfig engine = before.engine;
    engine.*field = id;
    return json{{"engine", json::parse(to_json(engine))}};
  };
  // The limits are 4096 bytes for ids and 256 for shortcuts. One byte over is refused just as a
  // million is, and the error gives the length found. The toggle row also carries a valid
  // auto_start_engine of true, which must not be stored.
  const std::vector<Case> cases = {
      {"priority one byte over", "set_engine_config",
       engine_with(&audio::EngineConfig::priority_input_id, over_id),
       "Priority mic id is too long: 4097 bytes (at most 4096)"},
      {"fallback of a million", "set_engine_config",
       engine_with(&audio::EngineConfig::secondary_input_id, huge_id),
       "Fallback mic id is too long: 1000000 bytes (at most 4096)"},
      {"output", "set_engine_config", engine_with(&audio::EngineConfig::output_id, over_id),
       "Virtual output id is too long: 4097 bytes (at most 4096)"},
      {"toggle shortcut", "set_app_prefs",
       json{{"auto_start_engine", true},
            {"keybinds", {{"toggle_engine", over_keys}, {"show_window", "Ctrl+I"}}}},
       "Toggle shortcut is too long: 257 bytes (at most 256)"},
      {"show shortcut of 600 kB", "set_app_prefs",
       json{{"keybinds", {{"toggle_engine", "Ctrl+M"}, {"show_window", std::string(600000, 'k')}}}},
       "Show-window shortcut is too long: 600000 bytes (at most 256)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = call(c.command, c.args);
    EXPECT_EQ(a.error, c.error);
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(state->engine.config()->copy(), before.engine);
    EXPECT_FALSE(std::filesystem::exists(settings_file()));
    // The length is checked before the shortcut service is asked, so the old shortcuts stay
    // registered.
    EXPECT_EQ(app.shortcut_double.unregister_all_calls, 0);
  }

  // At the limits everything is taken and saved.
  audio::EngineConfig engine = before.engine;
  engine.output_id = at_limit_id;
  ASSERT_TRUE(call("set_engine_config", json{{"engine", json::parse(to_json(engine))}}).body);
  // The service trims the text it registers; the bound counts every byte.
  const std::string padded_toggle = std::string(256 - 6, ' ') + "Ctrl+M";
  // 250 spaces and the 6 characters of Ctrl+M make exactly 256 bytes.
  Answer a =
      call("set_app_prefs",
           json{{"keybinds", {{"toggle_engine", padded_toggle}, {"show_window", "Ctrl+I"}}}});
  EXPECT_FALSE(a.error) << *a.error;
  EXPECT_EQ(stored().engine.output_id, at_limit_id);
  // Stored with its spaces: trimming is for registration alone.
  EXPECT_EQ(stored().keybinds.toggle_engine, padded_toggle);
  // Reading the file back shows that settings with texts at their limits still load.
  EXPECT_EQ(load_config(), stored());
}

// The settings mutex is free whenever start at login is asked or changed.
TEST_F(CommandsTest, NoLockIsHeldWhileStartAtLoginIsCalled) {
  struct Probe : testing::AutostartDouble {
    std::mutex* settings = nullptr;
    int held = 0;
    std::expected<void, std::string> set_autostart(bool enable) override {
      // The mutex is looked at first and the request then passed on to the double, so calls are
      // still recorded.
      check();
      return AutostartDouble::set_autostart(enable);
    }
    bool is_autostart_enabled() override {
      check();
      return enabled;
    }
    void check() {
      if (settings->try_lock()) {
        settings->unlock();
      } else {
        ++held;
      }
    }
  };
  // A second handle, since the fixture's app already manages an Autostart. The probe shares the
  // fixture's state and watches that state's mutex.
  testing::AppHandleDouble other;
  auto probe = std::make_shared<Probe>();
  probe->settings = &state->settings_mutex;
  ASSERT_TRUE(other.states().manage(state));
  ASSERT_TRUE(other.states().manage(std::shared_ptr<Autostart>(probe)));
  // The functions are called directly, because call() would go through the fixture's own app.
  // Between them they reach both overrides: asking here and changing below.
  EXPECT_TRUE(get_config(other, *state).start_with_windows);
  AppPrefsArgs turn_off;
  turn_off.start_with_windows = false;
  EXPECT_TRUE(set_app_prefs(other, *state, turn_off));
  EXPECT_EQ(probe->held, 0);
  // Without this check a probe that was never reached would also report nothing held.
  EXPECT_EQ(probe->calls, std::vector<bool>{false});
}

}  // namespace
}  // namespace voxhaven
