/*
 * Runs the tray against doubles for the icon, window, autostart and app, with a real engine on a
 * scripted host. The fixture builds a menu, creates the icon and wires its callbacks to the
 * handlers, so choosing an entry takes the same path as a click. A choice can touch the stored
 * settings, the settings file, the engine, the emitted events and the icon, and the tests compare
 * these with each other. The engine opens its streams on its own thread, so anything that depends
 * on them is waited for.
 */
#include "app/tray_ui.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/logging.h"
#include "settings/records_json.h"
#include "settings/settings_file.h"
#include "support/eventually.h"
#include "support/app_handle_double.h"
#include "support/autostart_double.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/scripted_host.h"
#include "support/window_recorder.h"

namespace voxhaven {
namespace {

using platform::CheckItem;
using platform::Menu;
using platform::MenuEntry;
using platform::MenuItem;
using platform::Separator;
using platform::Submenu;
using platform::TrayImage;
using testing::microphone;
using testing::speaker;

// 16 x 16, every pixel (200, 100, 50, 255): a dot pixel never looks like this.
const std::vector<std::uint8_t>& plain_icon() {
  // Static, so the pixels outlive the call and an icon may go on referring to them. The size is 16
  // * 16 * 4 = 1024 bytes.
  static const std::vector<std::uint8_t> pixels = [] {
    std::vector<std::uint8_t> p;
    for (int i = 0; i < 16 * 16; ++i) p.insert(p.end(), {200, 100, 50, 255});
    return p;
  }();
  return pixels;
}

using testing::eventually;

// Returns a reference into the given menu, so with a temporary menu the result may be used only
// within the same expression. A missing id fails the test but still returns an empty submenu,
// which lets the caller finish.
const Submenu& submenu(const Menu& menu, std::string_view id) {
  for (const auto& entry : menu.entries) {
    if (const auto* s = std::get_if<Submenu>(&entry); s && s->id == id) return *s;
  }
  static const Submenu none;
  ADD_FAILURE() << "no submenu " << id;
  return none;
}

// The id of the device entry with this text in a submenu.
std::string entry_id(const Menu& menu, std::string_view submenu_id, std::string_view text) {
  // Matches the text as shown, so a virtual output needs its "  [virtual]" suffix in the search
  // text.
  for (const auto& entry : submenu(menu, submenu_id).entries) {
    if (const auto* c = std::get_if<CheckItem>(&entry); c && c->text == text) return c->id;
  }
  ADD_FAILURE() << "no entry " << text << " in " << submenu_id;
  return {};
}

// Returns every checked text, not just the first, so a test can see two marks or none.
std::vector<std::string> checked(const Menu& menu, std::string_view submenu_id) {
  std::vector<std::string> out;
  for (const auto& entry : submenu(menu, submenu_id).entries) {
    if (const auto* c = std::get_if<CheckItem>(&entry); c && c->checked) out.push_back(c->text);
  }
  return out;
}

// Each test starts with a stopped engine, three microphones, two outputs and an icon showing the
// matching menu. The settings name three different existing devices, which is what a start asks
// for; tests that want a refusal change them.
class TrayUiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    headset = host->add(microphone("Headset Microphone"));
    desk = host->add(microphone("Desk Microphone"));
    usb = host->add(microphone("USB Microphone"));
    cable = host->add(speaker("CABLE Input"));
    host->add(speaker("Speakers"));
    AppConfig settings;
    settings.engine.priority_input_id = "Headset Microphone";
    settings.engine.secondary_input_id = "Desk Microphone";
    settings.engine.output_id = "CABLE Input";
    state = std::make_shared<AppState>(host, settings);
    // The engine keeps its own copy of the configuration. It is set here so that both copies agree
    // before the first action.
    state->engine.config()->replace(settings.engine);
    ASSERT_TRUE(app.states().manage(state));
    // Handed over as the Autostart interface, not as the type of the double.
    ASSERT_TRUE(app.states().manage(std::shared_ptr<Autostart>(autostart)));
    app.icon = WindowIcon{16, 16, plain_icon()};
    app.window = window;

    // The menu is built from the state as it is now, so settings and devices have to be in place
    // before this.
    auto menu = build_tray_menu(app, *state);
    ASSERT_TRUE(menu.has_value()) << menu.error();
    // Created directly with its first menu and the idle image, so the icon's counters of later
    // changes still stand at zero.
    auto created = app.tray().create_icon(platform::TrayIconOptions{
        "main", *make_tray_icon(app, false), *menu, "Quellora Voxhaven \u00B7 Stopped",
        [this](const platform::MenuEvent& e) { handle_menu_event(*state, app, e); },
        [this](const platform::TrayIconEvent& e) { handle_tray_icon_event(app, e); }});
    ASSERT_TRUE(created.has_value());
    // Looked up by the id used above. The helpers below dereference this pointer, so they work
    // only after SetUp has come this far.
    icon = app.tray_double.icon("main");
  }

  void TearDown() override {
    // Runs after failed tests as well, so an engine left running by an early return is stopped
    // here. The stop is made under the control lock, as elsewhere in these tests.
    std::lock_guard lock(state->engine.control_lock());
    state->engine.stop();
  }

  // Started, with all three streams open and the first source picked.
  void start_engine() {
    // A failed ASSERT leaves only this helper; the calling test goes on with its next line.
    ASSERT_TRUE(state->engine.start());
    // start() returns before the streams are open, hence the wait.
    ASSERT_TRUE(eventually([&] { return settled(); }));
  }
  bool settled() const {
    // One snapshot for all conditions, so they describe the same moment.
    const auto s = state->engine.status();
    return s.running && s.active_source != audio::ActiveSource::Stopped && s.priority_connected &&
           s.secondary_connected && s.output_connected;
  }

  Menu menu() const {
    // Copies the menu under the icon's lock; callers look at the copy and need no lock themselves.
    std::lock_guard lock(icon->mutex);
    return icon->menu;
  }
  std::string tooltip() const {
    std::lock_guard lock(icon->mutex);
    return icon->tooltip;
  }
  // The menu's status line and its start/stop entry.
  using StateLines = std::pair<std::string, std::string>;
  StateLines state_lines() const {
    // Both texts come from one copy of the menu. Positions 0 and 3 are fixed: a separator and
    // "Show window" lie between them.
    const Menu now = menu();
    return {std::get<MenuItem>(now.entries.at(0)).text, std::get<MenuItem>(now.entries.at(3)).text};
  }
  // The status dot's centre pixel on the icon as set.
  std::vector<std::uint8_t> dot_centre() const {
    std::lock_guard lock(icon->mutex);
    // Row 12, column 12 of a 16-pixel-wide image with 4 bytes a pixel: (12 * 16 + 12) * 4 = byte
    // 816. It fits only the fixture's own icon size.
    const auto at = static_cast<std::ptrdiff_t>((12 * 16 + 12) * 4);
    return {icon->image.rgba.begin() + at, icon->image.rgba.begin() + at + 4};
  }
  // Names in the order of emission, which the tests compare as well.
  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : app.emitted) out.push_back(name);
    return out;
  }
  // Throws when there is no such event, so tests that index further first assert the number of
  // events.
  nlohmann::json payload(std::size_t i) const {
    return nlohmann::json::parse(app.emitted.at(i).second);
  }

  AppConfig stored() const {
    // Takes the settings lock itself, so a caller must not already hold it.
    std::lock_guard lock(state->settings_mutex);
    return state->settings.clone();
  }
  // Computed from the temporary folder, not from the environment, so it still names the usual
  // place when a test redirects the variable.
  std::filesystem::path config_file() const {
    return config_dir.path() / "quellora-voxhaven" / "config.json";
  }

  // Has to be declared before xdg, whose initializer uses its path. Members are destroyed in
  // reverse, so the folder also outlasts everything declared below.
  test::TempDir config_dir;
  // Set before SetUp runs, so loading and saving settings stay within the temporary folder.
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", config_dir.path().string()};
  std::shared_ptr<testing::ScriptedHost> host = std::make_shared<testing::ScriptedHost>();
  testing::ScriptedDevicePtr headset, desk, usb, cable;
  std::shared_ptr<AppState> state;
  std::shared_ptr<testing::AutostartDouble> autostart =
      std::make_shared<testing::AutostartDouble>();
  std::shared_ptr<testing::RecordingWindow> window = std::make_shared<testing::RecordingWindow>();
  testing::AppHandleDouble app;
  std::shared_ptr<testing::TrayIconDouble> icon;
  testing::LogCapture log{logging::kTrayUi};
};

// The dot's fill while the engine runs; the next one is for a stopped engine. The rim is the same
// for both.
const std::vector<std::uint8_t> kLiveInner{132, 204, 22, 255};
const std::vector<std::uint8_t> kIdleInner{107, 114, 128, 255};

// --- the menu -------------------------------------------------------------------

TEST_F(TrayUiTest, MenuShowsStateDevicesAndChoicesInItsFixedOrder) {
  // Devices are listed by name, although the fixture adds the headset first. The virtual mark
  // belongs to the entry, not to the submenu's title. The login entry is checked because the
  // fixture leaves that setting at its default.
  const Menu expected{{
      MenuItem{"status_info", "Status: Stopped", false},
      Separator{},
      MenuItem{"show", "Show window", true},
      MenuItem{"toggle", "Start switcher", true},
      Submenu{"sub_prio",
              "Priority mic \u00B7 Headset Microphone",
              true,
              {CheckItem{"prio:RGVzayBNaWNyb3Bob25l", "Desk Microphone", true, false},
               CheckItem{"prio:SGVhZHNldCBNaWNyb3Bob25l", "Headset Microphone", true, true},
               CheckItem{"prio:VVNCIE1pY3JvcGhvbmU", "USB Microphone", true, false}}},
      Submenu{"sub_sec",
              "Fallback mic \u00B7 Desk Microphone",
              true,
              {CheckItem{"sec:RGVzayBNaWNyb3Bob25l", "Desk Microphone", true, true},
               CheckItem{"sec:SGVhZHNldCBNaWNyb3Bob25l", "Headset Microphone", true, false},
               CheckItem{"sec:VVNCIE1pY3JvcGhvbmU", "USB Microphone", true, false}}},
      Submenu{"sub_out",
              "Virtual output \u00B7 CABLE Input",
              true,
              {CheckItem{"out:Q0FCTEUgSW5wdXQ", "CABLE Input  [virtual]", true, true},
               CheckItem{"out:U3BlYWtlcnM", "Speakers", true, false}}},
      Separator{},
      CheckItem{"start_with_windows", "Start at login", true, true},
      MenuItem{"refresh_tray", "Refresh devices", true},
      MenuItem{"quit", "Quit", true},
  }};
  EXPECT_EQ(*build_tray_menu(app, *state), expected);
}

TEST_F(TrayUiTest, MenuOfARunningEngineOffersStop) {
  start_engine();
  const Menu built = *build_tray_menu(app, *state);
  // Only the wording changes with the state; the id stays "toggle", so one handler serves both
  // directions.
  EXPECT_EQ(built.entries.at(3), MenuEntry(MenuItem{"toggle", "Stop switcher", true}));
  const auto& status = std::get<MenuItem>(built.entries.at(0));
  // Compares the prefix alone, as the words after the dot depend on the active source.
  EXPECT_TRUE(status.text.starts_with("Status: \u25CF ")) << status.text;
}

TEST_F(TrayUiTest, MenuCutsLongNamesAndShowsIdsThatMatchNoDevice) {
  // Replaces the fixture's pointer; the fixture's own state keeps the earlier host. Only the
  // second AppState below sees these devices.
  host = std::make_shared<testing::ScriptedHost>();
  const std::string long_mic(49, 'm');
  // One character over the limit for outputs, which is 44: the entry keeps 43 and the ellipsis.
  // The virtual mark is added after the cut and so is never cut off.
  const std::string long_cable = "CABLE " + std::string(39, 'c');  // 45 characters
  host->add(microphone(long_mic));
  host->add(microphone("Twin Mic"));
  host->add(microphone("Twin Mic"));
  host->add(speaker(long_cable));
  host->add(speaker("Speakers"));
  AppConfig settings;
  // Submenu titles allow 28 characters, so 29 become 27 and the ellipsis. An id that matches no
  // device is still shown there as it is.
  settings.engine.priority_input_id = std::string(29, 'p');  // matches nothing
  settings.engine.secondary_input_id = "Twin Mic";
  settings.engine.output_id = "";
  settings.start_with_windows = false;
  // Not registered with the app: build_tray_menu works on the state it is given.
  AppState other(host, settings);

  const Menu built = *build_tray_menu(app, other);
  EXPECT_EQ(submenu(built, "sub_prio").text,
            "Priority mic \u00B7 " + std::string(27, 'p') + "\u2026");
  EXPECT_EQ(submenu(built, "sub_sec").text, "Fallback mic \u00B7 Twin Mic");
  EXPECT_EQ(submenu(built, "sub_out").text, "Virtual output \u00B7 ");
  EXPECT_EQ(checked(built, "sub_prio"), std::vector<std::string>{});
  // Devices are identified by name, so two of the same name are both checked.
  EXPECT_EQ(checked(built, "sub_sec"), (std::vector<std::string>{"Twin Mic", "Twin Mic"}));
  // An empty output id matches no entry, so nothing is checked.
  EXPECT_EQ(checked(built, "sub_out"), std::vector<std::string>{});
  EXPECT_EQ(std::get<CheckItem>(submenu(built, "sub_prio").entries.at(0)).text,
            std::string(47, 'm') + "\u2026");
  EXPECT_EQ(std::get<CheckItem>(submenu(built, "sub_out").entries.at(0)).text,
            long_cable.substr(0, 43) + "\u2026  [virtual]");
  EXPECT_EQ(built.entries.at(8),
            MenuEntry(CheckItem{"start_with_windows", "Start at login", true, false}));
}

TEST_F(TrayUiTest, DeviceListsThatCannotBeReadGivePlaceholders) {
  const struct {
    bool inputs_fail, outputs_fail;
  } cases[] = {{true, false}, {false, true}, {true, true}};
  // Disabled and unchecked, with an id that has no colon, so it can never be taken for a device
  // choice.
  const CheckItem no_inputs_prio{"prio_empty", "(no input devices)", false, false};
  const CheckItem no_inputs_sec{"sec_empty", "(no input devices)", false, false};
  const CheckItem no_outputs{"out_empty", "(no output devices)", false, false};
  for (const auto& c : cases) {
    // Sets or clears the failure in each round, so a row does not inherit it from the row before.
    host->fail_input_enumeration(c.inputs_fail ? std::optional<std::string>("down") : std::nullopt);
    host->fail_output_enumeration(c.outputs_fail ? std::optional<std::string>("down")
                                                 : std::nullopt);
    const Menu built = *build_tray_menu(app, *state);
    // Compares two booleans: the placeholder must be there when the listing failed and must be
    // absent when it worked. One failed list must not affect the other.
    EXPECT_EQ(submenu(built, "sub_prio").entries == std::vector<MenuEntry>{no_inputs_prio},
              c.inputs_fail);
    EXPECT_EQ(submenu(built, "sub_sec").entries == std::vector<MenuEntry>{no_inputs_sec},
              c.inputs_fail);
    EXPECT_EQ(submenu(built, "sub_out").entries == std::vector<MenuEntry>{no_outputs},
              c.outputs_fail);
    // Failures do not change the number of top-level entries, so code that addresses entries by
    // position stays valid.
    EXPECT_EQ(built.entries.size(), 11u);
  }
}

// --- the icon and tooltip -------------------------------------------------------

struct DotCase {
  std::uint32_t width, height;
  // Pixels and what they must hold: 'i' inner, 'r' rim, '.' the icon's own bytes.
  std::vector<std::tuple<int, int, char>> pixels;
  // Expected number of pixels in each colour over the whole image; -1 skips the count.
  int inner_count, rim_count;
};

TEST_F(TrayUiTest, StatusDotSitsInTheCornerWithItsRimAndInnerColours) {
  // The radius is a fifth of the side, rounded down: 16 gives 3, 32 gives 6, 256 gives 51. The
  // centre lies radius + 1 in from the right and bottom edges, so for 256 it is 256 - 51 - 1 =
  // 204. The fill reaches to radius - 1, and the rim covers the rest up to the radius.
  const DotCase cases[] = {
      // r 3, centre (12, 12): inner to d^2 4, rim to d^2 9.
      {16,
       16,
       {{12, 12, 'i'},
        {12, 10, 'i'},
        {11, 11, 'i'},
        {12, 9, 'r'},
        {9, 12, 'r'},
        {10, 10, 'r'},
        {15, 12, 'r'},
        {12, 15, 'r'},
        {9, 9, '.'},
        {15, 15, '.'},
        {8, 12, '.'}},
       13,
       16},
      // r 6, centre (25, 25).
      {32,
       32,
       {{25, 25, 'i'},
        {25, 20, 'i'},
        {25, 19, 'r'},
        {31, 25, 'r'},
        {19, 25, 'r'},
        {18, 25, '.'},
        {31, 31, '.'}},
       81,
       32},
      // r 3 from the height, centre (28, 12).
      {32, 16, {{28, 12, 'i'}, {31, 12, 'r'}, {25, 12, 'r'}, {24, 12, '.'}, {12, 12, '.'}}, 13, 16},
      // r 51, centre (204, 204).
      {256,
       256,
       {{204, 204, 'i'}, {255, 204, 'r'}, {204, 153, 'r'}, {204, 152, '.'}, {255, 255, '.'}},
       -1,
       -1},
  };
  // The rim's alpha of 180 has to appear as written, so the dot's bytes replace the icon's and are
  // not blended with them.
  const std::vector<std::uint8_t> rim{15, 23, 42, 180};
  const std::vector<std::uint8_t> own{200, 100, 50, 255};
  for (const auto& c : cases) {
    // All pixels start as the icon's own colour, so any other value afterwards was drawn by the
    // call.
    std::vector<std::uint8_t> pixels;
    for (std::uint32_t i = 0; i < c.width * c.height; ++i)
      pixels.insert(pixels.end(), own.begin(), own.end());
    app.icon = WindowIcon{c.width, c.height, pixels};
    for (bool live : {true, false}) {
      auto image = make_tray_icon(app, live);
      ASSERT_TRUE(image.has_value());
      ASSERT_EQ(image->width, c.width);
      ASSERT_EQ(image->height, c.height);
      // The running state selects the fill only; the rim's expected colour does not depend on it.
      const auto& inner = live ? kLiveInner : kIdleInner;
      const auto pixel = [&](int x, int y) {
        const auto at = static_cast<std::ptrdiff_t>((y * static_cast<int>(c.width) + x) * 4);
        return std::vector<std::uint8_t>(image->rgba.begin() + at, image->rgba.begin() + at + 4);
      };
      for (const auto& [x, y, kind] : c.pixels) {
        const auto& want = kind == 'i' ? inner : kind == 'r' ? rim : own;
        EXPECT_EQ(pixel(x, y), want) << c.width << "x" << c.height << " at " << x << "," << y;
      }
      if (c.inner_count < 0) continue;
      // The listed pixels are samples. Counting the whole image also catches pixels drawn outside
      // the circle: 13 and 16 for a radius of 3.
      int inner_seen = 0, rim_seen = 0;
      for (std::uint32_t y = 0; y < c.height; ++y) {
        for (std::uint32_t x = 0; x < c.width; ++x) {
          inner_seen += pixel(static_cast<int>(x), static_cast<int>(y)) == inner;
          rim_seen += pixel(static_cast<int>(x), static_cast<int>(y)) == rim;
        }
      }
      EXPECT_EQ(inner_seen, c.inner_count) << c.width << "x" << c.height;
      EXPECT_EQ(rim_seen, c.rim_count) << c.width << "x" << c.height;
    }
  }
}

TEST_F(TrayUiTest, IconsWithoutPixelsForTheirSizeComeBackUnchanged) {
  // One byte short of a 16 x 16 image. Drawing into it could run past the end, so such an icon has
  // to be passed through as it is.
  const std::vector<std::uint8_t> short_pixels(16 * 16 * 4 - 1, 7);
  const struct {
    std::uint32_t w, h;
    std::span<const std::uint8_t> rgba;
  } cases[] = {{0, 16, plain_icon()}, {16, 0, plain_icon()}, {16, 16, short_pixels}};
  for (const auto& c : cases) {
    app.icon = WindowIcon{c.w, c.h, c.rgba};
    auto image = make_tray_icon(app, true);
    ASSERT_TRUE(image.has_value());
    // The given size and bytes come back without a dot, even where they do not fit together.
    EXPECT_EQ(*image, (TrayImage{{c.rgba.begin(), c.rgba.end()}, c.w, c.h}));
  }
  app.icon.reset();
  // A missing icon is the one case here that is an error and not an image.
  EXPECT_EQ(make_tray_icon(app, true), std::unexpected(std::string("no default icon")));
}

TEST_F(TrayUiTest, RefreshSetsTooltipAndDotAndANewMenuOnlyWhenItsStateLinesChange) {
  // The icon still shows the menu built in SetUp for a stopped engine, so the refresh below finds
  // both state lines out of date.
  start_engine();
  refresh_tray_status(app);
  EXPECT_EQ(tooltip(), tray_tooltip(true, state->engine.status().active_source));
  EXPECT_TRUE(tooltip().starts_with("Quellora Voxhaven \u00B7 LIVE (")) << tooltip();
  EXPECT_EQ(dot_centre(), kLiveInner);
  // Counts menus set after creation, so the first refresh makes it one.
  EXPECT_EQ(icon->menu_sets, 1);
  EXPECT_EQ(state_lines(), StateLines(tray_status_line(true, state->engine.status().active_source),
                                      "Stop switcher"));

  // Nothing the menu shows has changed: tooltip and icon only.
  refresh_tray_status(app);
  // The second refresh compares the status line and the start/stop entry with what the icon
  // already shows, and leaves an equal menu alone. The tooltip is set each time.
  EXPECT_EQ(icon->menu_sets, 1);
  EXPECT_EQ(icon->tooltip_sets, 2);

  {
    std::lock_guard lock(state->engine.control_lock());
    state->engine.stop();
  }
  refresh_tray_status(app);
  EXPECT_EQ(tooltip(), "Quellora Voxhaven \u00B7 Stopped");
  EXPECT_EQ(dot_centre(), kIdleInner);
  // Stopping changes both lines, which calls for a second menu.
  EXPECT_EQ(icon->menu_sets, 2);
  EXPECT_EQ(state_lines(), StateLines("Status: Stopped", "Start switcher"));
}

// A menu that could not be put in place is tried again at the next refresh.
TEST_F(TrayUiTest, AMenuThatWasRefusedIsSetAgainAtTheNextRefresh) {
  icon->fail_menu = "menu refused";
  start_engine();
  refresh_tray_status(app);
  // The counter includes refused attempts, so it rises although the menu stayed the same.
  EXPECT_EQ(icon->menu_sets, 1);
  EXPECT_EQ(state_lines(), StateLines("Status: Stopped", "Start switcher"));
  icon->fail_menu.reset();
  refresh_tray_status(app);
  // The engine has not changed since the refused attempt. A new menu is set only if the refusal
  // was not remembered as done; otherwise the tray would keep its outdated lines.
  EXPECT_EQ(icon->menu_sets, 2);
  EXPECT_EQ(state_lines().second, "Stop switcher");
}

TEST_F(TrayUiTest, RefreshDropsFailuresAndKeepsTheImageWithoutAnIcon) {
  icon->fail_tooltip = "no tooltip";
  icon->fail_image = "no image";
  refresh_tray_status(app);  // nothing to see, nothing thrown
  // Both setters were tried once, so a failed tooltip does not keep the image from being set.
  EXPECT_EQ(icon->tooltip_sets, 1);
  EXPECT_EQ(icon->image_sets, 1);

  icon->fail_tooltip.reset();
  icon->fail_image.reset();
  app.icon.reset();
  start_engine();
  refresh_tray_status(app);
  EXPECT_TRUE(tooltip().starts_with("Quellora Voxhaven \u00B7 LIVE")) << tooltip();
  EXPECT_EQ(icon->image_sets, 1);  // no default icon: the image stays
  // Failures of the icon's setters are dropped without a log line.
  EXPECT_TRUE(log.messages().empty());
}

TEST_F(TrayUiTest, RebuildReplacesTheMenuAndRefreshes) {
  usb.reset();
  // Added after SetUp built the menu, so it can appear only once the menu is built again.
  host->add(microphone("Studio Microphone"));
  start_engine();
  rebuild_tray_menu(app);
  // One set for rebuild and refresh together: the refresh inside finds the state lines already up
  // to date.
  EXPECT_EQ(icon->menu_sets, 1);
  EXPECT_EQ(entry_id(menu(), "sub_prio", "Studio Microphone"), "prio:U3R1ZGlvIE1pY3JvcGhvbmU");
  EXPECT_EQ(std::get<MenuItem>(menu().entries.at(3)).text, "Stop switcher");
  EXPECT_EQ(dot_centre(), kLiveInner);

  icon->fail_menu = "menu refused";
  rebuild_tray_menu(app);  // dropped; the old menu stays
  // The refused rebuild counts as one attempt, and the refresh after it does not try again, as the
  // old menu's state lines still hold.
  EXPECT_EQ(icon->menu_sets, 2);
  EXPECT_EQ(std::get<MenuItem>(menu().entries.at(3)).text, "Stop switcher");
}

TEST_F(TrayUiTest, NothingHappensWithoutStateOrIcon) {
  // Has an icon image but no managed state, so each function has to return before it touches an
  // engine.
  testing::AppHandleDouble bare;
  bare.icon = WindowIcon{16, 16, plain_icon()};
  refresh_tray_status(bare);
  rebuild_tray_menu(bare);
  StatusWatcher watcher;
  EXPECT_FALSE(watcher.check(bare));
  EXPECT_TRUE(bare.emitted.empty());

  // The opposite case: the state is there, but no tray icon was ever created.
  testing::AppHandleDouble no_icon;
  ASSERT_TRUE(no_icon.states().manage(state));
  rebuild_tray_menu(no_icon);  // builds, finds no icon, drops the menu
  refresh_tray_status(no_icon);
  // Refreshing and rebuilding only look for an icon and never create one.
  EXPECT_EQ(no_icon.tray_double.creates, 0);
}

// --- the status watcher ---------------------------------------------------------

TEST_F(TrayUiTest, WatcherReportsOnlyChangesOfRunningOrSource) {
  StatusWatcher watcher;
  EXPECT_FALSE(watcher.check(app));  // stopped, as it starts out: no event
  EXPECT_TRUE(app.emitted.empty());

  start_engine();
  // The start changed the running flag, so the watcher reports, and it refreshes the tray in the
  // same call, as the checks below show.
  EXPECT_TRUE(watcher.check(app));
  ASSERT_EQ(event_names(), std::vector<std::string>{"engine-status"});
  EXPECT_EQ(payload(0)["running"], true);
  // The streams are open but nobody has spoken, so the source is silence and not stopped.
  EXPECT_EQ(payload(0)["active_source"], "silence");
  EXPECT_EQ(tooltip(), "Quellora Voxhaven \u00B7 LIVE (Quiet)");
  EXPECT_EQ(dot_centre(), kLiveInner);
  EXPECT_EQ(state_lines(), StateLines("Status: \u25CF Running (quiet)", "Stop switcher"));
  // The watcher remembers what it last reported; without a change a second check is silent.
  EXPECT_FALSE(watcher.check(app));

  // Voice on the headset: the source changes.
  const std::vector<float> voice(480, 0.3f);
  // The order matters: the samples must be in the ring before the output is pulled, because the
  // mixer picks the source while it fills an output block.
  headset->feed_input(std::span<const float>(voice));
  ASSERT_TRUE(cable->pull_output(480));
  ASSERT_EQ(state->engine.status().active_source, audio::ActiveSource::Priority);
  EXPECT_TRUE(watcher.check(app));
  ASSERT_EQ(app.emitted.size(), 2u);
  EXPECT_EQ(payload(1)["active_source"], "priority");
  EXPECT_EQ(tooltip(), "Quellora Voxhaven \u00B7 LIVE (Priority)");
  EXPECT_EQ(state_lines().first, "Status: \u25CF Priority live");
  // Kept to show below that a change of level alone sets no menu.
  const int menus = icon->menu_sets;

  // Only the levels move: nothing to report.
  headset->feed_input(std::span<const float>(std::vector<float>(480, 0.5f)));
  ASSERT_TRUE(cable->pull_output(480));
  ASSERT_EQ(state->engine.status().active_source, audio::ActiveSource::Priority);
  EXPECT_FALSE(watcher.check(app));
  EXPECT_EQ(icon->menu_sets, menus);

  {
    std::lock_guard lock(state->engine.control_lock());
    state->engine.stop();
  }
  // The running flag alone is enough for a report, here with the engine stopped behind the
  // watcher's back.
  EXPECT_TRUE(watcher.check(app));
  ASSERT_EQ(app.emitted.size(), 3u);
  EXPECT_EQ(payload(2)["running"], false);
  EXPECT_EQ(tooltip(), "Quellora Voxhaven \u00B7 Stopped");
  EXPECT_EQ(dot_centre(), kIdleInner);
  EXPECT_FALSE(watcher.check(app));
  EXPECT_EQ(state_lines(), StateLines("Status: Stopped", "Start switcher"));
  // One menu for each reported change: the start, the switch to priority and the stop.
  EXPECT_EQ(icon->menu_sets, 3);
}

// --- menu actions ---------------------------------------------------------------

TEST_F(TrayUiTest, ToggleStartsAndStopsAndTheMenuFollows) {
  // The handler does its work before it returns, so the checks need no waiting.
  icon->choose("toggle");
  EXPECT_TRUE(state->engine.status().running);
  EXPECT_TRUE(tooltip().starts_with("Quellora Voxhaven \u00B7 LIVE")) << tooltip();
  EXPECT_EQ(dot_centre(), kLiveInner);
  // Exactly one status event for a toggle, with no config event, as no setting changed.
  ASSERT_EQ(event_names(), std::vector<std::string>{"engine-status"});
  EXPECT_EQ(payload(0)["running"], true);
  EXPECT_EQ(state_lines().second, "Stop switcher");
  // Needs a source other than Stopped as well, because the status line reads "Status: Stopped" for
  // that source even while running.
  EXPECT_NE(state_lines().first, "Status: Stopped");

  icon->choose("toggle");
  EXPECT_FALSE(state->engine.status().running);
  EXPECT_EQ(tooltip(), "Quellora Voxhaven \u00B7 Stopped");
  EXPECT_EQ(dot_centre(), kIdleInner);
  ASSERT_EQ(event_names(), (std::vector<std::string>{"engine-status", "engine-status"}));
  EXPECT_EQ(payload(1)["running"], false);
  EXPECT_EQ(state_lines(), StateLines("Status: Stopped", "Start switcher"));
}

TEST_F(TrayUiTest, ToggleUsesTheStoredSettingsAndLogsAFailedStart) {
  {
    // Empties the stored settings only; the engine's own copy still names the fixture's devices.
    // The block ends the lock before the handler needs the settings.
    std::lock_guard lock(state->settings_mutex);
    state->settings.engine = audio::EngineConfig{};
  }
  icon->choose("toggle");
  EXPECT_FALSE(state->engine.status().running);
  // The toggle copies the stored settings into the engine before it starts, and the copy stays
  // even though the start failed.
  EXPECT_EQ(state->engine.config()->copy(), audio::EngineConfig{});
  // All reasons for the refusal arrive in one log line, joined by semicolons.
  EXPECT_EQ(log.messages(), std::vector<std::string>{
                                "start from tray: Select a priority microphone; Select a secondary "
                                "(fallback) microphone; Select a virtual output device"});
  ASSERT_EQ(event_names(), std::vector<std::string>{"engine-status"});
  // The event goes out after a failed start as well, so listeners learn that the engine is not
  // running.
  EXPECT_EQ(payload(0)["running"], false);
}

TEST_F(TrayUiTest, ChoosingAnotherMicrophoneWhileRunningSavesRestartsAndTells) {
  start_engine();
  icon->choose(entry_id(menu(), "sub_sec", "USB Microphone"));

  AppConfig expected = stored();
  EXPECT_EQ(expected.engine.secondary_input_id, "USB Microphone");
  // Memory, file and engine have to agree after a choice; the next line checks the engine's copy.
  EXPECT_EQ(load_config(), expected);  // the file holds the stored settings
  EXPECT_EQ(state->engine.config()->copy(), expected.engine);
  EXPECT_TRUE(state->engine.status().running);
  // The restart is under way when the handler returns, but the new stream is opened on the
  // engine's thread, so this has to wait.
  EXPECT_TRUE(eventually([&] { return usb->open_stream() != nullptr; }))
      << "the restarted engine opens the new microphone";
  // The order is part of the contract: the new settings are announced first, then the state of the
  // restarted engine.
  ASSERT_EQ(event_names(), (std::vector<std::string>{"config-changed", "engine-status"}));
  EXPECT_EQ(app.emitted[0].second, to_json(expected));
  EXPECT_EQ(payload(1)["running"], true);
  // Title, check mark and state lines change together through a single new menu.
  EXPECT_EQ(icon->menu_sets, 1);
  EXPECT_EQ(checked(menu(), "sub_sec"), std::vector<std::string>{"USB Microphone"});
  EXPECT_EQ(submenu(menu(), "sub_sec").text, "Fallback mic \u00B7 USB Microphone");
  EXPECT_TRUE(log.messages().empty());
}

TEST_F(TrayUiTest, ChoosingAnOutputWhileStoppedSavesButDoesNotStart) {
  icon->choose(entry_id(menu(), "sub_out", "Speakers"));
  EXPECT_EQ(stored().engine.output_id, "Speakers");
  EXPECT_EQ(load_config().engine.output_id, "Speakers");
  // The engine's copy is updated while it is stopped too, so it does not lag behind the stored
  // settings.
  EXPECT_EQ(state->engine.config()->copy().output_id, "Speakers");
  EXPECT_FALSE(state->engine.status().running);
  // The status event follows a device choice even when there was nothing to restart.
  ASSERT_EQ(event_names(), (std::vector<std::string>{"config-changed", "engine-status"}));
  EXPECT_EQ(payload(1)["running"], false);
  EXPECT_EQ(checked(menu(), "sub_out"), std::vector<std::string>{"Speakers"});
}

TEST_F(TrayUiTest, ARestartThatFailsIsLoggedAndReported) {
  start_engine();
  // The priority microphone as fallback too: the selection checks refuse the restart.
  icon->choose(entry_id(menu(), "sub_sec", "Headset Microphone"));
  // The old run is stopped before the new start is checked, so a refused selection leaves the
  // engine stopped and not on the old devices.
  EXPECT_FALSE(state->engine.status().running);
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_TRUE(log.messages()[0].starts_with("restart after device change: ")) << log.messages()[0];
  ASSERT_EQ(event_names(), (std::vector<std::string>{"config-changed", "engine-status"}));
  EXPECT_EQ(payload(1)["running"], false);
  // The refused choice is not rolled back; the user can correct it with the next one.
  EXPECT_EQ(stored().engine.secondary_input_id, "Headset Microphone");
}

TEST_F(TrayUiTest, ChoosingTheCheckedDeviceOrAnUnknownKindOnlyRebuilds) {
  const AppConfig before = stored();
  // Both ids parse. The first names the device already in use, the second a kind that no setting
  // belongs to.
  for (const std::string& id : std::vector<std::string>{
           entry_id(menu(), "sub_prio", "Headset Microphone"), "other:SGVhZHNldCBNaWNyb3Bob25l"}) {
    icon->choose(id);
  }
  // One rebuild for each of the two ids, although nothing was changed or saved.
  EXPECT_EQ(icon->menu_sets, 2);
  EXPECT_EQ(stored(), before);
  EXPECT_TRUE(app.emitted.empty());
  EXPECT_FALSE(std::filesystem::exists(config_file()));
}

TEST_F(TrayUiTest, ForeignAndInformationalIdsDoNothing) {
  // None of these is a valid device choice: some have no colon, the others a payload that does not
  // decode. The explicit length of 5 keeps the zero byte behind "out:".
  for (const std::string& id : std::vector<std::string>{
           "status_info", "prio_empty", "sec_empty", "out_empty", "sub_prio", "sub_sec", "sub_out",
           "prio:YQ==", "prio:a+b", "sec:_w", "", std::string("out:\0", 5), "unknown"}) {
    icon->choose(id);
  }
  // Unlike a known device or an unknown kind, an id that cannot be parsed does not even rebuild
  // the menu.
  EXPECT_EQ(icon->menu_sets, 0);
  EXPECT_EQ(icon->tooltip_sets, 0);
  EXPECT_TRUE(app.emitted.empty());
  EXPECT_FALSE(app.exit_code.has_value());
  EXPECT_TRUE(window->requests.empty());
  EXPECT_TRUE(log.messages().empty());
  EXPECT_FALSE(std::filesystem::exists(config_file()));
}

TEST_F(TrayUiTest, AnEmptyPayloadChoosesTheDefaultDevice) {
  // This id parses, with an empty name as its payload, so it is a real choice, unlike the empty id
  // in the test above.
  icon->choose("prio:");
  EXPECT_EQ(stored().engine.priority_input_id, "");
  // The title shows the stored id, which is empty, so nothing follows the dot.
  EXPECT_EQ(submenu(menu(), "sub_prio").text, "Priority mic \u00B7 ");
  EXPECT_EQ(event_names(), (std::vector<std::string>{"config-changed", "engine-status"}));
}

TEST_F(TrayUiTest, ASettingsFileThatCannotBeWrittenStillChangesTheChoice) {
  const auto blocker = config_dir.path() / "blocked";
  // The temporary stream is closed at the end of the statement, so the file exists before the
  // variable points to it.
  std::ofstream(blocker) << "a file where the folder should be";
  // The configuration folder would have to be created below a regular file. That fails for every
  // user, while missing write permission would not stop root.
  test::ScopedEnv unwritable("XDG_CONFIG_HOME", blocker.string());
  icon->choose(entry_id(menu(), "sub_out", "Speakers"));
  // The choice lives on in memory; the failed save costs one log line and nothing else.
  EXPECT_EQ(stored().engine.output_id, "Speakers");
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_TRUE(log.messages()[0].starts_with("save config: Create config dir: "))
      << log.messages()[0];
  EXPECT_EQ(event_names(), (std::vector<std::string>{"config-changed", "engine-status"}));
}

TEST_F(TrayUiTest, StartAtLoginFlipsTheEntrySavesAndTells) {
  icon->choose("start_with_windows");
  // The setting starts out true, so the first choice asks the system for false. The new value
  // comes from the stored flag.
  EXPECT_EQ(autostart->calls, std::vector<bool>{false});
  EXPECT_FALSE(stored().start_with_windows);
  EXPECT_FALSE(load_config().start_with_windows);
  // No engine-status here: the login setting has nothing to do with the engine.
  ASSERT_EQ(event_names(), std::vector<std::string>{"config-changed"});
  EXPECT_EQ(app.emitted[0].second, to_json(stored()));
  EXPECT_EQ(menu().entries.at(8),
            MenuEntry(CheckItem{"start_with_windows", "Start at login", true, false}));

  icon->choose("start_with_windows");
  EXPECT_EQ(autostart->calls, (std::vector<bool>{false, true}));
  EXPECT_TRUE(stored().start_with_windows);
  EXPECT_EQ(menu().entries.at(8),
            MenuEntry(CheckItem{"start_with_windows", "Start at login", true, true}));
}

TEST_F(TrayUiTest, StartAtLoginThatFailsKeepsTheFlagAndStillTells) {
  autostart->fail = "Open Run key: Permission denied (os error 13)";
  icon->choose("start_with_windows");
  EXPECT_EQ(log.messages(), std::vector<std::string>{
                                "autostart toggle: Open Run key: Permission denied (os error 13)"});
  // The flag follows the system: it changes only once the autostart call has succeeded.
  EXPECT_TRUE(stored().start_with_windows);
  // Nothing changed, so nothing is saved either.
  EXPECT_FALSE(std::filesystem::exists(config_file()));
  // Sent although nothing changed, with the old value in the payload, so listeners show the real
  // state again.
  ASSERT_EQ(event_names(), std::vector<std::string>{"config-changed"});
  EXPECT_EQ(payload(0)["start_with_windows"], true);
  // The menu is built again as well, so the entry's mark matches the stored flag.
  EXPECT_EQ(icon->menu_sets, 1);
  EXPECT_EQ(menu().entries.at(8),
            MenuEntry(CheckItem{"start_with_windows", "Start at login", true, true}));
}

TEST_F(TrayUiTest, ShowQuitAndClicks) {
  icon->choose("show");
  EXPECT_EQ(window->requests, (std::vector<std::string>{"show", "focus"}));

  window->requests.clear();
  window->fail = "gone";  // a failed show still asks for the focus
  // A left click counts when the button is released.
  icon->send({"", platform::TrayIconEventKind::Click, platform::MouseButton::Left,
              platform::MouseButtonState::Up});
  EXPECT_EQ(window->requests, (std::vector<std::string>{"show", "focus"}));

  window->requests.clear();
  using K = platform::TrayIconEventKind;
  using B = platform::MouseButton;
  using S = platform::MouseButtonState;
  // Each combination differs from the accepted left-button release in exactly one field, so none
  // of the three checks can be dropped unnoticed.
  for (const auto& [kind, button, button_state] :
       {std::tuple{K::Click, B::Left, S::Down}, std::tuple{K::Click, B::Right, S::Up},
        std::tuple{K::Click, B::Middle, S::Up}, std::tuple{K::DoubleClick, B::Left, S::Up},
        std::tuple{K::Enter, B::Left, S::Up}, std::tuple{K::Move, B::Left, S::Up},
        std::tuple{K::Leave, B::Left, S::Up}}) {
    icon->send({"", kind, button, button_state});
  }
  EXPECT_TRUE(window->requests.empty());

  // Clears the app's window only; the fixture still holds its recorder.
  app.window.reset();
  icon->choose("show");  // no window: nothing

  start_engine();
  icon->choose("quit");
  // Quitting stops the engine itself before asking for the exit, and sends no status event.
  EXPECT_FALSE(state->engine.status().running);
  EXPECT_EQ(app.exit_code, 0);
  EXPECT_TRUE(app.emitted.empty());
}

TEST_F(TrayUiTest, TheHandlerWithoutStateOnlyShowsAndQuits) {
  testing::AppHandleDouble bare;
  auto bare_window = std::make_shared<testing::RecordingWindow>();
  bare.window = bare_window;
  for (const char* id :
       {"toggle", "start_with_windows", "prio:YQ", "refresh_tray", "show", "quit"}) {
    // This overload gets no state and looks it up in the app, which has none here. The engine,
    // settings and device ids therefore do nothing, while the window and the exit need no state.
    handle_menu_event(bare, platform::MenuEvent{id});
  }
  EXPECT_EQ(bare_window->requests, (std::vector<std::string>{"show", "focus"}));
  EXPECT_EQ(bare.exit_code, 0);
  EXPECT_TRUE(bare.emitted.empty());

  handle_menu_event(app, platform::MenuEvent{"toggle"});  // looks the state up
  EXPECT_TRUE(state->engine.status().running);
}

}  // namespace
}  // namespace voxhaven
