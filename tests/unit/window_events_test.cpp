/*
 * Runs handle_window_event on doubles for a table of situations and checks two effects: whether
 * the window was asked to hide and whether the close was prevented. A close request does both when
 * a tray is shown and minimising to it is on, or when no settings are managed. Otherwise the close
 * goes ahead.
 */
#include "app/window_events.h"

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "support/app_handle_double.h"
#include "support/scripted_host.h"

namespace voxhaven {
namespace {

struct Case {
  const char* name;
  WindowEvent::Kind kind;
  std::optional<bool> minimize_to_tray;  // nothing: no AppState managed
  std::optional<std::string> hide_fails;
  bool hidden, prevented;
  bool tray_shown = true;  // false: the desktop shows no tray icons
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class WindowEventTest : public ::testing::TestWithParam<Case> {};

TEST_P(WindowEventTest, CloseRequestsFollowMinimizeToTray) {
  const Case& c = GetParam();
  testing::AppHandleDouble app;
  if (c.minimize_to_tray) {
    AppConfig settings;
    settings.minimize_to_tray = *c.minimize_to_tray;
    ASSERT_TRUE(app.states().manage(
        std::make_shared<AppState>(std::make_shared<testing::ScriptedHost>(), settings)));
  }
  // With a message set, the hide is reported as failed.
  app.window->fail = c.hide_fails;
  app.tray_double.host_present = c.tray_shown;
  WindowEvent event(c.kind);
  handle_window_event(app, *app.window, event);
  // Counts attempts, not successes: "hide_failure_still_prevents" expects a call although the hide
  // fails, and the close must still be held back.
  EXPECT_EQ(app.window->calls > 0, c.hidden);
  EXPECT_EQ(event.close_prevented(), c.prevented);
}

using K = WindowEvent::Kind;
INSTANTIATE_TEST_SUITE_P(
    WindowEvents, WindowEventTest,
    ::testing::Values(
        Case{"to_tray", K::CloseRequested, true, std::nullopt, true, true},
        Case{"closes", K::CloseRequested, false, std::nullopt, false, false},
        Case{"no_state_hides", K::CloseRequested, std::nullopt, std::nullopt, true, true},
        Case{"hide_failure_still_prevents", K::CloseRequested, true, "gone", true, true},
        Case{"other_events_ignored", K::Destroyed, true, std::nullopt, false, false},
        // Nothing could bring a hidden window back: the close goes ahead.
        Case{"no_tray_closes", K::CloseRequested, true, std::nullopt, false, false, false},
        Case{"no_tray_no_state_closes", K::CloseRequested, std::nullopt, std::nullopt, false, false,
             false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace voxhaven
