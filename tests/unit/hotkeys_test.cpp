/*
 * Follows a hotkey text to its effect: normalising it for comparison, parsing and registering it,
 * and acting on a press. The fixture joins the real AppState and handler to doubles, so a press on
 * shortcut_double runs handle_hotkey(), which reaches the engine, tray icon, page events and
 * window through the app handle. Presses are matched against the texts in the settings at that
 * moment, not against what was registered, so several press tests register nothing.
 */
#include "app/hotkeys.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "app/tray_ui.h"
#include "base/logging.h"
#include "support/app_handle_double.h"
#include "support/log_capture.h"
#include "support/scripted_host.h"
#include "support/window_recorder.h"

namespace voxhaven {
namespace {

using testing::microphone;
using testing::speaker;

// A text that does not parse fails the test but still yields a default Shortcut, so the caller
// never reads an empty result.
Shortcut parsed(std::string_view text) {
  auto shortcut = parse_shortcut(text);
  EXPECT_TRUE(shortcut.has_value()) << text;
  return shortcut.value_or(Shortcut{});
}

TEST(NormalizeHotkey, SortsModifiersLowerCasesAndAppliesAliases) {
  // Modifiers are sorted by name and the key goes last. Aliases are replaced first and repeats are
  // kept, so "CommandOrControl+Ctl+x" becomes "ctrl+ctrl+x". Meta, super, cmd and command stay
  // four different names, and "keym" is not shortened to "m".
  const struct {
    std::string text;
    std::string normalized;
  } cases[] = {
      {"Ctrl+Alt+Shift+M", "alt+ctrl+shift+m"},
      {" shift + control +ALT+ m ", "alt+ctrl+shift+m"},
      {"shift+control+alt+KeyM", "alt+ctrl+shift+keym"},  // the service's text form
      {"CmdOrCtrl+Return", "ctrl+enter"},
      {"CommandOrControl+Ctl+x", "ctrl+ctrl+x"},
      {"Option+F4", "alt+f4"},
      {"Opt+Meta+Super+Cmd+Command+q", "alt+cmd+command+meta+super+q"},
      {"a+b", "b"},  // the last key wins
      {"Shift+Ctrl+Shift+X", "ctrl+shift+shift+x"},
      {"Ctrl+Shift", "ctrl+shift"},
      {"M", "m"},
      {"++", ""},
      {"", ""},
      {" \t ", ""},
      {"\u00A0Ctrl\u3000+\u2003M\u2028", "ctrl+m"},  // Unicode white space is trimmed
      {"Ctrl+\u00C9", "ctrl+\u00C9"},                // only ASCII letters are lower-cased
      {"\xFF+Ctrl", "ctrl+\xFF"},                    // bytes that are not UTF-8 pass through
      {"Ctrl+\xE2\x80", "ctrl+\xE2\x80"},            // a cut-off character is not white space
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_hotkey(c.text), c.normalized) << c.text;
}

TEST(NormalizeHotkey, TokensComeOneAtATimeUntilTheTextIsUsedUp) {
  // The view is passed by reference and each call cuts off what it has read. The empty piece
  // between the two plus signs is skipped, and the blank one after the last plus sign ends the
  // text, after which further calls keep returning nothing.
  std::string_view rest = " Control ++ Return+ ";
  EXPECT_EQ(normalize_hotkey_token(rest), "ctrl");
  EXPECT_EQ(normalize_hotkey_token(rest), "enter");
  EXPECT_EQ(normalize_hotkey_token(rest), std::nullopt);
  EXPECT_EQ(normalize_hotkey_token(rest), std::nullopt);
}

TEST(NormalizeHotkey, EqualityIsOnTheNormalizedForm) {
  // Cmd and Command differ because neither is an alias of the other, while "" and " + " both
  // normalise to an empty text and so are equal.
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"Ctrl+Alt+Shift+M", "shift+control+alt+m", true},
      {"Ctrl+Alt+Shift+M", "Ctrl+Alt+Shift+I", false},
      {"Cmd+M", "Command+M", false},
      {"Cmd+M", "Ctrl+M", false},
      {"Command+M", "Ctrl+M", false},
      {"Return", "enter", true},
      {"", " + ", true},
  };
  for (const auto& c : cases) EXPECT_EQ(hotkeys_equal(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

class HotkeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host->add(microphone("Headset Microphone"));
    host->add(microphone("Desk Microphone"));
    host->add(speaker("CABLE Input"));
    AppConfig settings;
    settings.engine.priority_input_id = "Headset Microphone";
    settings.engine.secondary_input_id = "Desk Microphone";
    settings.engine.output_id = "CABLE Input";
    state = std::make_shared<AppState>(host, settings);
    // The handler finds the state through the app handle, so it has to be managed before the first
    // press.
    ASSERT_TRUE(app.states().manage(state));
    app.window = window;
    app.icon = WindowIcon{16, 16, pixels};
    ASSERT_TRUE(app.tray().create_icon(
        platform::TrayIconOptions{"main", {pixels, 16, 16}, {}, "", {}, {}}));
    app.shortcut_double.set_handler(
        [this](const platform::ShortcutEvent& e) { handle_hotkey(app, e); });
  }

  // A toggle press may have left the engine running. Stopping one that never started does no harm,
  // so this needs no check.
  void TearDown() override {
    std::lock_guard lock(state->engine.control_lock());
    state->engine.stop();
  }

  // Replaces only the keybinds, so the device selection made in SetUp still allows a start.
  void set_keybinds(std::string toggle, std::string show) {
    std::lock_guard lock(state->settings_mutex);
    state->settings.keybinds = Keybinds{std::move(toggle), std::move(show)};
  }
  AppConfig settings_with(std::string toggle, std::string show) {
    AppConfig settings;
    settings.keybinds = Keybinds{std::move(toggle), std::move(show)};
    return settings;
  }
  std::string tooltip() {
    auto icon = app.tray_double.icon("main");
    std::lock_guard lock(icon->mutex);
    return icon->tooltip;
  }
  // The early return keeps back() from being called on an empty list, which would be undefined
  // behaviour; the expectation before it has already failed the test.
  bool last_status_running() const {
    EXPECT_FALSE(app.emitted.empty());
    if (app.emitted.empty()) return false;
    EXPECT_EQ(app.emitted.back().first, "engine-status");
    return nlohmann::json::parse(app.emitted.back().second)["running"].get<bool>();
  }

  std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(16 * 16 * 4, 90);
  std::shared_ptr<testing::ScriptedHost> host = std::make_shared<testing::ScriptedHost>();
  std::shared_ptr<AppState> state;
  std::shared_ptr<testing::RecordingWindow> window = std::make_shared<testing::RecordingWindow>();
  testing::AppHandleDouble app;
  testing::LogCapture log{logging::kHotkeys};
};

struct RegisterCase {
  const char* name;
  std::string toggle, show;
  // The keys use the service's own spelling, such as "shift+control+alt+KeyM", not the user's
  // text.
  std::map<std::string, std::string> refuse;  // text form -> error
  std::optional<std::string> error;
  std::vector<std::string> registered;
};

TEST_F(HotkeysTest, RegisteringFollowsTheTextsAndStopsAtTheFirstFailure) {
  // Taken from the parser so that the rows check the wording around its error and not the error
  // itself.
  const std::string bad_toggle_error = parse_shortcut("Ctrl+Nope").error();
  const std::string bad_show_error = parse_shortcut("Ctrl+Alt").error();
  // The registered list is what remains after the call, also on failure: when the show shortcut
  // fails, the toggle registered before it stays. Texts that are equal once trimmed are registered
  // a single time, but another spelling of the same shortcut goes to the service, which refuses
  // it.
  const RegisterCase cases[] = {
      {"defaults",
       "Ctrl+Alt+Shift+M",
       "Ctrl+Alt+Shift+I",
       {},
       std::nullopt,
       {"shift+control+alt+KeyM", "shift+control+alt+KeyI"}},
      {"texts are trimmed",
       "  Ctrl+Alt+Shift+M\t",
       "\u3000Ctrl+Alt+Shift+I ",
       {},
       std::nullopt,
       {"shift+control+alt+KeyM", "shift+control+alt+KeyI"}},
      {"no show shortcut", "Ctrl+Alt+Shift+M", "", {}, std::nullopt, {"shift+control+alt+KeyM"}},
      {"no toggle shortcut",
       "   ",
       "Ctrl+Alt+Shift+I",
       {},
       std::nullopt,
       {"shift+control+alt+KeyI"}},
      {"neither", "", " ", {}, std::nullopt, {}},
      {"one text for both",
       "Ctrl+Alt+Shift+M",
       " Ctrl+Alt+Shift+M",
       {},
       std::nullopt,
       {"shift+control+alt+KeyM"}},
      {"the same shortcut written twice",
       "Ctrl+Alt+Shift+M",
       "ctrl+alt+shift+m",
       {},
       "Register show hotkey: shift+control+alt+KeyM is already registered",
       {"shift+control+alt+KeyM"}},
      {"toggle does not parse",
       " Ctrl+Nope ",
       "Ctrl+Alt+Shift+I",
       {},
       "Invalid toggle hotkey 'Ctrl+Nope': " + bad_toggle_error,
       {}},
      {"show does not parse",
       "Ctrl+Alt+Shift+M",
       "Ctrl+Alt",
       {},
       "Invalid show-window hotkey 'Ctrl+Alt': " + bad_show_error,
       {"shift+control+alt+KeyM"}},
      {"toggle refused",
       "Ctrl+Alt+Shift+M",
       "Ctrl+Alt+Shift+I",
       {{"shift+control+alt+KeyM", "taken by another program"}},
       "Register toggle hotkey: taken by another program",
       {}},
      {"show refused",
       "Ctrl+Alt+Shift+M",
       "Ctrl+Alt+Shift+I",
       {{"shift+control+alt+KeyI", "no such key"}},
       "Register show hotkey: no such key",
       {"shift+control+alt+KeyM"}},
  };
  for (const auto& c : cases) {
    auto& service = app.shortcut_double;
    service.refuse = c.refuse;
    // Whatever was registered before is replaced.
    service.registered = {parsed("Ctrl+F12")};
    // The counter runs on across the rows, so each one compares with the value before its own
    // call.
    const int unregisters = service.unregister_all_calls;
    const auto result = register_hotkeys(app, settings_with(c.toggle, c.show));
    if (c.error) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name;
    } else {
      // The streamed text is evaluated only when the expectation fails, so error() is not read
      // from a result that holds a value.
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error();
    }
    EXPECT_EQ(service.registered_forms(), c.registered) << c.name;
    EXPECT_EQ(service.unregister_all_calls, unregisters + 1) << c.name;
  }
  // Failures are handed back to the caller and not logged here as well.
  EXPECT_TRUE(log.messages().empty());
}

TEST_F(HotkeysTest, TogglePressStartsAndStopsTheEngineAndTellsTrayAndPage) {
  ASSERT_TRUE(register_hotkeys(app, state->settings));
  app.shortcut_double.press(parsed("Ctrl+Alt+Shift+M"));
  EXPECT_TRUE(state->engine.status().running);
  // The press copies the stored device selection into the engine before starting it; the test
  // never sets the engine's config itself.
  EXPECT_EQ(state->engine.config()->copy(), state->settings.engine);
  EXPECT_TRUE(tooltip().starts_with("Quellora Voxhaven \u00B7 LIVE")) << tooltip();
  ASSERT_EQ(app.emitted.size(), 1u);
  EXPECT_TRUE(last_status_running());

  app.shortcut_double.release(parsed("Ctrl+Alt+Shift+M"));  // a release does nothing
  EXPECT_EQ(app.emitted.size(), 1u);
  EXPECT_TRUE(state->engine.status().running);

  app.shortcut_double.press(parsed("Ctrl+Alt+Shift+M"));
  EXPECT_FALSE(state->engine.status().running);
  EXPECT_EQ(tooltip(), "Quellora Voxhaven \u00B7 Stopped");
  ASSERT_EQ(app.emitted.size(), 2u);
  EXPECT_FALSE(last_status_running());
  EXPECT_TRUE(window->requests.empty());
}

TEST_F(HotkeysTest, AToggleStartWithoutMicrophonesIsLoggedAndReported) {
  {
    std::lock_guard lock(state->settings_mutex);
    state->settings.engine = audio::EngineConfig{};
  }
  app.shortcut_double.press(parsed("Ctrl+Alt+Shift+M"));
  // The refusal goes to the log, and the page still gets one status event, with running false, so
  // it can show that nothing started.
  EXPECT_EQ(log.messages(), std::vector<std::string>{
                                "hotkey start failed: Select a priority microphone; Select a "
                                "secondary (fallback) microphone; Select a virtual output device"});
  ASSERT_EQ(app.emitted.size(), 1u);
  EXPECT_FALSE(last_status_running());
}

TEST_F(HotkeysTest, ShowPressShowsUnminimisesAndFocusesTheWindow) {
  window->visible = false;
  app.shortcut_double.press(parsed("Ctrl+Alt+Shift+I"));
  EXPECT_EQ(window->requests, (std::vector<std::string>{"show", "unminimize", "focus"}));
  EXPECT_TRUE(window->visible);
  EXPECT_TRUE(app.emitted.empty());
  EXPECT_FALSE(state->engine.status().running);

  window->requests.clear();
  window->fail = "the window is closed";  // every request is still made, failures dropped
  app.shortcut_double.press(parsed("Ctrl+Alt+Shift+I"));
  EXPECT_EQ(window->requests, (std::vector<std::string>{"show", "unminimize", "focus"}));

  // With no window to act on, the press must simply return.
  app.window.reset();
  app.shortcut_double.press(parsed("Ctrl+Alt+Shift+I"));  // no window: nothing
}

TEST_F(HotkeysTest, PressesMatchTheStoredTexts) {
  // A blank or unparsable toggle matches no press and does not keep the show text from being
  // tried. When both texts are equal, the toggle is the one that acts.
  const struct {
    const char* name;
    std::string toggle, show, pressed;
    const char* outcome;  // "toggle", "show" or "nothing"
  } cases[] = {
      {"stored in another spelling", "control+ALT+shift+m", "", "Ctrl+Alt+Shift+M", "toggle"},
      {"both texts equal: toggle first", "Ctrl+Alt+Shift+M", "Ctrl+Alt+Shift+M", "Ctrl+Alt+Shift+M",
       "toggle"},
      {"toggle of spaces matches nothing", "   ", "Ctrl+Alt+Shift+I", "Ctrl+Alt+Shift+M",
       "nothing"},
      {"a toggle that does not parse matches nothing", "Ctrl+Nope", "", "Ctrl+Alt+Shift+M",
       "nothing"},
      {"show after a broken toggle", "Ctrl+Nope", "Super+F5", "Super+F5", "show"},
      {"another shortcut", "Ctrl+Alt+Shift+M", "Ctrl+Alt+Shift+I", "Ctrl+Alt+M", "nothing"},
  };
  for (const auto& c : cases) {
    set_keybinds(c.toggle, c.show);
    window->requests.clear();
    app.emitted.clear();
    app.shortcut_double.press(parsed(c.pressed));
    // The outcome is read from the traces: a toggle emits a status event, while showing the window
    // emits none and only records window requests.
    const std::string outcome = !app.emitted.empty()        ? "toggle"
                                : !window->requests.empty() ? "show"
                                                            : "nothing";
    EXPECT_EQ(outcome, c.outcome) << c.name;
    // A toggle row leaves the engine running, and without this stop the next toggle row would stop
    // it instead of starting it.
    if (state->engine.status().running) {
      std::lock_guard lock(state->engine.control_lock());
      state->engine.stop();
    }
  }
}

TEST_F(HotkeysTest, WithoutStateAPressDoesNothing) {
  // This handle has a window but no managed AppState, so the handler must give up before reaching
  // either the window or the page.
  testing::AppHandleDouble bare;
  auto bare_window = std::make_shared<testing::RecordingWindow>();
  bare.window = bare_window;
  handle_hotkey(bare, platform::ShortcutEvent{parsed("Ctrl+Alt+Shift+I")});
  handle_hotkey(bare, platform::ShortcutEvent{parsed("Ctrl+Alt+Shift+M")});
  EXPECT_TRUE(bare_window->requests.empty());
  EXPECT_TRUE(bare.emitted.empty());
}

}  // namespace
}  // namespace voxhaven
