/*
 * Tries the shortcut service on a real X server. A test registers a combination, has xdotool press
 * keys and pumps the main context until the handler has stored the events, then compares the
 * stored list with the expected one. Expected texts use the service's own form, with modifiers in
 * a fixed order, whatever the spelling at registration. Where nothing should arrive, the test
 * either presses a registered combination last or pumps for a fixed time. Grabs are held on the X
 * server, so two services on separate connections compete for them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "desktop_support.h"
#include "platform/gtk/global_shortcut_x11.h"
#include "shell/shortcuts.h"

// Xlib's macros clash with gtest's names: include it last.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace voxhaven::platform {
namespace {

using desktop_test::pump_for;
using desktop_test::pump_until;
using namespace std::chrono_literals;

// One delivered event in a form that can be compared, so a whole list is checked with a single
// equality.
struct Seen {
  std::string text_form;
  ShortcutState state;
  bool on_loop_thread;
  bool operator==(const Seen&) const = default;
};

// GoogleTest finds this by the argument's type and uses it to print the lists when a comparison
// fails.
void PrintTo(const Seen& s, std::ostream* os) {
  *os << s.text_form << (s.state == ShortcutState::Pressed ? " pressed" : " released")
      << (s.on_loop_thread ? "" : " (off the loop thread)");
}

Shortcut parsed(const char* text) {
  auto shortcut = parse_shortcut(text);
  EXPECT_TRUE(shortcut.has_value()) << text;
  // A text that cannot be parsed is recorded as a failure, and the test goes on with an empty
  // shortcut.
  return shortcut.value_or(Shortcut{});
}

void press(const std::string& keys) {
  ASSERT_EQ(desktop_test::run_program({"xdotool", "key", keys}), 0) << keys;
}

// The modifier and lock bits the server reports for the keyboard right now.
unsigned int keyboard_state() {
  Display* display = gdk_x11_get_default_xdisplay();
  Window root = 0;
  Window child = 0;
  int rx = 0, ry = 0, x = 0, y = 0;
  unsigned int mask = 0;
  // The pointer query is used for its mask, which also carries the modifier and lock bits. The
  // positions and windows are required by the call and ignored.
  XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rx, &ry, &x, &y, &mask);
  return mask;
}

class GlobalShortcutX11 : public testing::Test {
 protected:
  void SetUp() override {
    service_ = make_shortcut_service();
    service_->set_handler(recorder(seen_));
  }

  ShortcutHandler recorder(std::vector<Seen>& into) {
    // The thread is noted when the recorder is made, which is on the test thread that later pumps.
    // The list is held by reference and must live as long as the handler can be called.
    return [&into, loop = std::this_thread::get_id()](const ShortcutEvent& e) {
      into.push_back({shortcut_text_form(e.shortcut), e.state, std::this_thread::get_id() == loop});
    };
  }

  // What a single press of a combination should leave behind: pressed, then released, both on the
  // pumping thread.
  static std::vector<Seen> press_release(const std::string& form) {
    return {{form, ShortcutState::Pressed, true}, {form, ShortcutState::Released, true}};
  }

  std::unique_ptr<ShortcutService> service_;
  std::vector<Seen> seen_;
};

// Registered as Ctrl+Alt+Shift+M and reported as shift+control+alt+KeyM: the order is fixed and
// the letter becomes a key name.
TEST_F(GlobalShortcutX11, DefaultToggleDeliversPressThenReleaseOnTheLoopThread) {
  ASSERT_TRUE(service_->register_shortcut(parsed("Ctrl+Alt+Shift+M")));
  press("ctrl+alt+shift+m");
  ASSERT_TRUE(pump_until([&] { return seen_.size() >= 2; }));
  EXPECT_EQ(seen_, press_release("shift+control+alt+KeyM"));
}

// The same combination in three spellings: as in the settings, as xdotool wants it, and as the
// service reports it. PageDown, for example, is "Next" to xdotool.
struct KeyCase {
  const char* text;
  const char* xdotool_keys;
  const char* form;
};

class GlobalShortcutX11Keys : public GlobalShortcutX11,
                              public testing::WithParamInterface<KeyCase> {};

TEST_P(GlobalShortcutX11Keys, PressedKeysArriveAsTheirShortcut) {
  ASSERT_TRUE(service_->register_shortcut(parsed(GetParam().text)));
  press(GetParam().xdotool_keys);
  ASSERT_TRUE(pump_until([&] { return seen_.size() >= 2; }));
  EXPECT_EQ(seen_, press_release(GetParam().form));
}

// One case for each kind of key: letter, digit, function key, arrow, space, a key with a different
// X name, punctuation, and the Super modifier.
INSTANTIATE_TEST_SUITE_P(
    Table, GlobalShortcutX11Keys,
    testing::Values(KeyCase{"Ctrl+Alt+Shift+I", "ctrl+alt+shift+i", "shift+control+alt+KeyI"},
                    KeyCase{"Alt+7", "alt+7", "alt+Digit7"},
                    KeyCase{"Shift+F5", "shift+F5", "shift+F5"},
                    KeyCase{"Ctrl+Shift+Up", "ctrl+shift+Up", "shift+control+ArrowUp"},
                    KeyCase{"Ctrl+Alt+Space", "ctrl+alt+space", "control+alt+Space"},
                    KeyCase{"Ctrl+PageDown", "ctrl+Next", "control+PageDown"},
                    KeyCase{"Ctrl+,", "ctrl+comma", "control+Comma"},
                    KeyCase{"Super+Enter", "super+Return", "super+Enter"}));

// A grab matches the exact modifier state, and an active lock adds a bit to it, so a grab for the
// plain combination alone would miss the press.
TEST_F(GlobalShortcutX11, LockKeysOnStillMatch) {
  ASSERT_TRUE(service_->register_shortcut(parsed("Ctrl+Alt+Shift+M")));
  // NumLock sits on Mod2 in the X server's default keymap.
  for (auto [lock, bit] : {std::pair{"Num_Lock", Mod2Mask}, std::pair{"Caps_Lock", LockMask}}) {
    SCOPED_TRACE(lock);
    seen_.clear();
    press(lock);  // on
    // Without this check the test would also pass if the lock had never been on.
    ASSERT_NE(keyboard_state() & bit, 0u) << "the lock did not turn on";
    press("ctrl+alt+shift+m");
    // Not an ASSERT, so that a failure still reaches the line that turns the lock off again.
    EXPECT_TRUE(pump_until([&] { return seen_.size() >= 2; }));
    EXPECT_EQ(seen_, press_release("shift+control+alt+KeyM"));
    press(lock);  // off again
  }
}

TEST_F(GlobalShortcutX11, HeldShortcutIsOnePressAndOneReleaseWhateverTheReleaseOrder) {
  ASSERT_TRUE(service_->register_shortcut(parsed("Ctrl+Alt+Shift+M")));
  // Held past the server's auto-repeat delay; the modifiers go up before the key.
  ASSERT_EQ(
      desktop_test::run_program({"xdotool", "keydown", "ctrl+alt+shift+m", "sleep", "1", "keyup",
                                 "ctrl", "keyup", "alt", "keyup", "shift", "keyup", "m"}),
      0);
  // The server sends events in order: any repeated press comes before the release.
  EXPECT_TRUE(pump_until([&] {
    // Waits for the release and not for two events, because an auto-repeated press would make two
    // before the key goes up.
    return std::ranges::any_of(seen_,
                               [](const Seen& s) { return s.state == ShortcutState::Released; });
  }));
  EXPECT_EQ(seen_, press_release("shift+control+alt+KeyM"));
}

TEST_F(GlobalShortcutX11, OtherCombinationsOfTheSameKeyAreNotDelivered) {
  ASSERT_TRUE(service_->register_shortcut(parsed("Ctrl+Alt+Shift+M")));
  // The first lacks Shift and the second has no modifiers, so neither may match.
  press("ctrl+alt+m");
  press("m");
  // The registered combination last: once its events are in, any event of the
  // presses before it would be in too.
  press("ctrl+alt+shift+m");
  ASSERT_TRUE(pump_until([&] { return seen_.size() >= 2; }));
  EXPECT_EQ(seen_, press_release("shift+control+alt+KeyM"));
}

TEST_F(GlobalShortcutX11, SecondRegistrationInThisProgramFails) {
  ASSERT_TRUE(service_->register_shortcut(parsed("Ctrl+Alt+Shift+M")));
  // Another order and a lower-case letter, but the same combination, so it is refused as already
  // held by this service.
  auto again = service_->register_shortcut(parsed("shift+control+alt+m"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "shift+control+alt+KeyM is already registered");
  // The first registration is untouched by the refused one.
  press("ctrl+alt+shift+m");
  EXPECT_TRUE(pump_until([&] { return seen_.size() >= 2; }));
}

TEST_F(GlobalShortcutX11, CombinationHeldByAnotherProgramFailsUntilItIsFreed) {
  // A separate connection counts as another program to the X server, so the conflict can be tested
  // within one process.
  auto other = gtk::X11ShortcutService::open();  // a second X client
  ASSERT_NE(other, nullptr);
  std::vector<Seen> other_seen;
  other->set_handler(recorder(other_seen));
  ASSERT_TRUE(service_->register_shortcut(parsed("Ctrl+Alt+Shift+M")));

  auto taken = other->register_shortcut(parsed("Ctrl+Alt+Shift+M"));
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error(), "shift+control+alt+KeyM is already registered by another program");
  // A refused grab must not be remembered as registered.
  EXPECT_FALSE(other->is_registered(parsed("Ctrl+Alt+Shift+M")));

  service_->unregister_all();
  EXPECT_FALSE(service_->is_registered(parsed("Ctrl+Alt+Shift+M")));
  // Succeeds only if the first service's release has already reached the server, since the two
  // connections are not ordered with each other.
  ASSERT_TRUE(other->register_shortcut(parsed("Ctrl+Alt+Shift+M")));
  press("ctrl+alt+shift+m");
  ASSERT_TRUE(pump_until([&] { return other_seen.size() >= 2; }));
  EXPECT_EQ(other_seen, press_release("shift+control+alt+KeyM"));
  EXPECT_TRUE(seen_.empty());
}

TEST_F(GlobalShortcutX11, UnregisterAllStopsDelivery) {
  ASSERT_TRUE(service_->register_shortcut(parsed("Ctrl+Alt+Shift+M")));
  ASSERT_TRUE(service_->register_shortcut(parsed("Ctrl+Alt+Shift+I")));
  service_->unregister_all();
  press("ctrl+alt+shift+m");
  press("ctrl+alt+shift+i");
  // No event is expected, so there is nothing to wait for; late ones get 300 ms to show up.
  pump_for(300ms);
  EXPECT_TRUE(seen_.empty());
  // Registering again after the release works as the first time.
  ASSERT_TRUE(service_->register_shortcut(parsed("Ctrl+Alt+Shift+I")));
  press("ctrl+alt+shift+i");
  ASSERT_TRUE(pump_until([&] { return seen_.size() >= 2; }));
  EXPECT_EQ(seen_, press_release("shift+control+alt+KeyI"));
}

TEST_F(GlobalShortcutX11, HandlerMayReRegisterWhileHandlingAPress) {
  ASSERT_TRUE(service_->register_shortcut(parsed("Ctrl+Alt+Shift+M")));
  // Changes the set of shortcuts from inside the service's own callback, while it is still
  // delivering the press.
  service_->set_handler([&](const ShortcutEvent& e) {
    seen_.push_back({shortcut_text_form(e.shortcut), e.state, true});
    if (e.state == ShortcutState::Pressed) {
      service_->unregister_all();
      EXPECT_TRUE(service_->register_shortcut(parsed("Ctrl+Alt+Shift+I")));
    }
  });
  press("ctrl+alt+shift+m");
  ASSERT_TRUE(pump_until([&] { return !seen_.empty(); }));
  press("ctrl+alt+shift+i");
  ASSERT_TRUE(pump_until([&] { return seen_.size() >= 2; }));
  // The second event belongs to the new combination, so the release of the old one, dropped during
  // its press, was not delivered.
  EXPECT_EQ(seen_[1].text_form, "shift+control+alt+KeyI");
}

TEST_F(GlobalShortcutX11, WithoutADisplayRegistrationFailsWithTheReason) {
  // Copied, because the text returned by g_getenv may be gone once the variable is unset.
  const std::string display = g_getenv("DISPLAY");
  g_unsetenv("DISPLAY");
  auto service = make_shortcut_service();
  // Put back before anything is checked, so a failure does not leave later tests without a
  // display. The registration below still fails, so the service does not try to open the display
  // again.
  g_setenv("DISPLAY", display.c_str(), TRUE);
  auto result = service->register_shortcut(parsed("Ctrl+Alt+Shift+M"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "global shortcuts need an X11 display, and none could be opened");
}

}  // namespace
}  // namespace voxhaven::platform
