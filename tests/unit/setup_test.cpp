/*
 * Drives setup_app against doubles and checks which steps run, in what order, and which failures
 * stop it. The fixture's fake steps and its window append to one vector, so a test can compare a
 * whole run with one expected list. A test first sets the failure fields or the doubles, then
 * calls run(), then reads the steps, the tray double, the window or the captured log. With no
 * failure the order is menu, icon, shortcuts, hide if minimised, watcher, and last a menu rebuild
 * if automatic start was asked for.
 */
#include "app/setup.h"

#include <gtest/gtest.h>

#include "base/logging.h"
#include "support/app_handle_double.h"
#include "support/log_capture.h"
#include "support/scripted_host.h"

namespace voxhaven {
namespace {

using testing::microphone;
using testing::speaker;

// 64 bytes: 4 by 4 pixels at four bytes each. The value 7 differs from the 1 used by the fake
// status icon, so a test can tell which of the two images reached the tray.
const std::vector<std::uint8_t>& icon_pixels() {
  static const std::vector<std::uint8_t> pixels(4 * 4 * 4, 7);
  return pixels;
}

// A window that notes its hiding in the shared step log.
struct LoggingWindow : testing::WindowDouble {
  // Borrowed from the fixture, not owned. hide() and show() use it without a null check, so SetUp
  // must point it at the step log before setup runs.
  std::vector<std::string>* steps = nullptr;
  std::expected<void, std::string> hide() override {
    steps->push_back("hide");
    return WindowDouble::hide();
  }
  std::expected<void, std::string> show() override {
    steps->push_back("show");
    return WindowDouble::show();
  }
  // Sets only a flag and adds no step, so the expected lists hold "show" with no entry for the
  // focus.
  std::expected<void, std::string> set_focus() override {
    focused = true;
    return {};
  }
  bool focused = false;
};

// Set-up with every tray and shortcut step recorded in order, each able to fail.
class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host->add(microphone("Headset Microphone"));
    host->add(microphone("Desk Microphone"));
    host->add(speaker("CABLE Input"));
    state = std::make_shared<AppState>(host, AppConfig{});
    ASSERT_TRUE(app.states().manage(state));
    window->steps = &steps;
    app.window = window;
    app.icon = WindowIcon{4, 4, icon_pixels()};
    fake.build_menu = [this](AppHandle&,
                             AppState& s) -> std::expected<platform::Menu, std::string> {
      // The builder must be handed the very state object the fixture made, not a copy.
      EXPECT_EQ(&s, state.get());
      steps.push_back("menu");
      if (menu_fails) return std::unexpected(*menu_fails);
      return platform::Menu{{platform::MenuItem{"quit", "Quit", true}}};
    };
    fake.make_icon = [this](AppHandle&,
                            bool live) -> std::expected<platform::TrayImage, std::string> {
      // The step is recorded before the failure check, here and in the other fakes that can fail,
      // so a step that fails still shows as the last one reached.
      steps.push_back(live ? "icon live" : "icon idle");
      if (icon_fails) return std::unexpected("no status icon");
      return platform::TrayImage{std::vector<std::uint8_t>(4, 1), 1, 1};
    };
    fake.register_shortcuts = [this](AppHandle&,
                                     const AppConfig& s) -> std::expected<void, std::string> {
      // The key text is part of the entry, so the step log also shows which config was passed to
      // the registration.
      steps.push_back("shortcuts " + s.keybinds.toggle_engine);
      if (shortcuts_fail) return std::unexpected(*shortcuts_fail);
      return {};
    };
    fake.spawn_watcher = [this](AppHandle&) { steps.push_back("watcher"); };
    fake.rebuild_menu = [this](AppHandle&) {
      // Reads the engine at the moment of the rebuild, so the entry shows whether the start
      // attempt had already taken effect.
      steps.push_back(state->engine.status().running ? "rebuild running" : "rebuild stopped");
    };
  }

  // Stops an engine that a test with automatic start left running, holding its control lock for
  // the call.
  void TearDown() override {
    std::lock_guard lock(state->engine.control_lock());
    state->engine.stop();
  }

  // Runs setup with Ctrl+T set only in the config passed in; state->settings is left alone. The
  // two configs are thus separate, and a test can tell which one a step used.
  std::expected<void, std::string> run(bool start_minimized, bool auto_start) {
    AppConfig given;
    given.keybinds.toggle_engine = "Ctrl+T";
    return setup_app(app, SetupInputs{given, state, start_minimized, auto_start}, fake);
  }

  std::shared_ptr<testing::ScriptedHost> host = std::make_shared<testing::ScriptedHost>();
  std::shared_ptr<AppState> state;
  std::shared_ptr<LoggingWindow> window = std::make_shared<LoggingWindow>();
  testing::AppHandleDouble app;
  SetupSteps fake;
  std::vector<std::string> steps;
  // Empty means the step succeeds; a text is returned as its error. The fakes read these fields
  // when called, so set them before run().
  std::optional<std::string> menu_fails;
  bool icon_fails = false;
  std::optional<std::string> shortcuts_fail;
};

TEST_F(SetupTest, StepsInOrder) {
  ASSERT_TRUE(run(true, false));
  EXPECT_EQ(steps,
            (std::vector<std::string>{"menu", "icon idle", "shortcuts Ctrl+T", "hide", "watcher"}));
  auto icon = app.tray_double.icon("main");
  ASSERT_NE(icon, nullptr);
  // The escaped bytes C2 B7 are the middle dot in UTF-8. The space after them also ends the hex
  // escape.
  EXPECT_EQ(icon->tooltip, "Quellora Voxhaven \xC2\xB7 Stopped");
  EXPECT_EQ(icon->menu, (platform::Menu{{platform::MenuItem{"quit", "Quit", true}}}));
  EXPECT_EQ(icon->image, (platform::TrayImage{std::vector<std::uint8_t>(4, 1), 1, 1}));
  EXPECT_FALSE(window->visible);
  EXPECT_TRUE(icon->on_menu_event);
  EXPECT_TRUE(icon->on_icon_event);
}

TEST_F(SetupTest, NotMinimisedLeavesTheWindowAndDoesNotRebuild) {
  ASSERT_TRUE(run(false, false));
  EXPECT_EQ(steps, (std::vector<std::string>{"menu", "icon idle", "shortcuts Ctrl+T", "watcher"}));
  EXPECT_TRUE(window->visible);
}

// Three runs share one fixture, so steps is cleared between them and the failure fields carry over
// unless reset.
TEST_F(SetupTest, FailuresBeforeTheIconAreFatalAndStopEverythingAfter) {
  menu_fails = "menu broke";
  EXPECT_EQ(run(true, true), std::unexpected(std::string("menu broke")));
  EXPECT_EQ(steps, std::vector<std::string>{"menu"});
  EXPECT_EQ(app.tray_double.creates, 0);
  EXPECT_TRUE(window->visible);
  // Automatic start was asked for in this run, yet the menu failure returned before the engine was
  // touched.
  EXPECT_FALSE(state->engine.status().running);

  steps.clear();
  menu_fails.reset();
  icon_fails = true;
  // With the window icon left in place it would stand in for the failed status icon and setup
  // would go on. With both gone the error is "no icon", not the fake's own "no status icon".
  app.icon.reset();
  EXPECT_EQ(run(true, false), std::unexpected(std::string("no icon")));
  EXPECT_EQ(steps, (std::vector<std::string>{"menu", "icon idle"}));

  steps.clear();
  // icon_fails is still true, so this window icon is what carries setup as far as creating the
  // tray icon, where the next line makes it fail.
  app.icon = WindowIcon{4, 4, icon_pixels()};
  app.tray_double.fail_create = "no notification area";
  EXPECT_EQ(run(true, false), std::unexpected(std::string("no notification area")));
  EXPECT_EQ(steps, (std::vector<std::string>{"menu", "icon idle"}));
  EXPECT_TRUE(window->visible);
}

TEST_F(SetupTest, TheWindowIconStandsInForTheStatusIcon) {
  icon_fails = true;
  ASSERT_TRUE(run(false, false));
  auto icon = app.tray_double.icon("main");
  ASSERT_NE(icon, nullptr);
  // A 4 by 4 image of sevens, not the fake's 1 by 1 image of ones.
  EXPECT_EQ(icon->image, (platform::TrayImage{icon_pixels(), 4, 4}));
}

TEST_F(SetupTest, ShortcutFailureIsLoggedAndSetupGoesOn) {
  testing::LogCapture log(logging::kApp);
  shortcuts_fail = "Invalid toggle hotkey 'Ctrl+T': nope";
  ASSERT_TRUE(run(true, false));
  // The registration error gets a prefix and is logged, not returned, and the steps after it still
  // run.
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "Initial hotkey register: Invalid toggle hotkey 'Ctrl+T': nope",
                                "Tray in use: StatusNotifier host"}));
  EXPECT_EQ(steps,
            (std::vector<std::string>{"menu", "icon idle", "shortcuts Ctrl+T", "hide", "watcher"}));
}

TEST_F(SetupTest, AutomaticStartUsesTheStoredEngineSectionAndRebuilds) {
  {
    // The inner block ends the lock before run() is called.
    std::lock_guard lock(state->settings_mutex);
    state->settings.engine.priority_input_id = "Headset Microphone";
    state->settings.engine.secondary_input_id = "Desk Microphone";
    state->settings.engine.output_id = "CABLE Input";
  }
  testing::LogCapture log(logging::kApp);
  ASSERT_TRUE(run(true, true));
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Tray in use: StatusNotifier host"});
  EXPECT_EQ(steps, (std::vector<std::string>{"menu", "icon idle", "shortcuts Ctrl+T", "hide",
                                             "watcher", "rebuild running"}));
  // run() passes a config with only a shortcut set, so this microphone can only have come from
  // state->settings.
  EXPECT_EQ(state->engine.config()->copy().priority_input_id, "Headset Microphone");
}

TEST_F(SetupTest, AutomaticStartFailureIsLoggedAndTheMenuStillRebuilt) {
  testing::LogCapture log(logging::kApp);
  ASSERT_TRUE(run(false, true));  // no microphone chosen
  EXPECT_EQ(steps.back(), "rebuild stopped");
  // The expected text is made by asking the engine to start again here. With no microphone chosen
  // that fails too, and its error must match the logged one.
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"Tray in use: StatusNotifier host",
                                      "Auto-start failed: " + state->engine.start().error()}));
}

// A panel that starts after the program (as at login) gets a grace: the window is
// shown only when no tray came within it.
TEST_F(SetupTest, WithoutATrayTheWindowIsShownOnlyWhenTheGraceEndsWithNone) {
  testing::LogCapture log(logging::kApp);
  app.tray_double.host_present = false;
  ASSERT_TRUE(run(true, false));
  // The same length as the "10 s" in the message below; change both together.
  EXPECT_EQ(app.tray_double.asked_grace, std::chrono::milliseconds(10000));
  EXPECT_FALSE(window->visible);
  // Whether a tray exists is still open during the grace, so neither the tray line nor the reason
  // for showing the window may be logged yet.
  EXPECT_TRUE(log.messages().empty());

  app.tray_double.end_grace();
  EXPECT_TRUE(window->visible);
  EXPECT_TRUE(window->focused);
  EXPECT_EQ(steps, (std::vector<std::string>{"menu", "icon idle", "shortcuts Ctrl+T", "hide",
                                             "watcher", "show"}));
  EXPECT_EQ(
      log.messages(),
      (std::vector<std::string>{
          "Tray in use: none (no StatusNotifier host and no XEmbed system tray)",
          "Not starting minimised: this desktop shows no tray icons (no StatusNotifier host and "
          "no XEmbed system tray came within 10 s), so the window is shown"}));
  // A desktop without a tray is an ordinary case, so both lines are information, not warnings.
  for (const auto& line : log.lines()) EXPECT_EQ(line.level, spdlog::level::info);
}

TEST_F(SetupTest, APanelThatComesWithinTheGraceKeepsTheWindowHidden) {
  testing::LogCapture log(logging::kApp);
  app.tray_double.host_present = false;
  ASSERT_TRUE(run(true, false));
  // The host arrives before end_grace() is called, so the hidden window stays hidden and only the
  // tray found is logged.
  app.tray_double.host_arrives();
  EXPECT_FALSE(window->visible);
  EXPECT_EQ(steps.back(), "watcher");
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Tray in use: StatusNotifier host"});
}

TEST_F(SetupTest, NotMinimisedWithoutATrayOnlyNamesIt) {
  testing::LogCapture log(logging::kApp);
  app.tray_double.host_present = false;
  ASSERT_TRUE(run(false, false));
  // The window was never hidden, so the end of the grace adds no "show" step and no line about not
  // starting minimised.
  app.tray_double.end_grace();
  EXPECT_TRUE(window->visible);
  EXPECT_EQ(steps, (std::vector<std::string>{"menu", "icon idle", "shortcuts Ctrl+T", "watcher"}));
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{
                "Tray in use: none (no StatusNotifier host and no XEmbed system tray)"});
}

// Hiding is asked for with a null window; setup must pass over it and still succeed.
TEST_F(SetupTest, MissingWindowIsNoFailure) {
  app.window = nullptr;
  EXPECT_TRUE(run(true, false));
}

}  // namespace
}  // namespace voxhaven
