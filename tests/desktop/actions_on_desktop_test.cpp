// The tray's menu actions and the shortcut actions through the real desktop services:
// the menu driven over D-Bus as a panel drives it, the shortcuts pressed with xdotool.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "app/hotkeys.h"
#include "app/tray_ui.h"
#include "desktop_support.h"
#include "platform/gtk/tray_gtk.h"
#include "platform/gtk/tray_sni.h"
#include "settings/settings_file.h"
#include "support/app_handle_double.h"
#include "support/scoped_env.h"
#include "support/scripted_host.h"
#include "support/window_recorder.h"

namespace voxhaven {
namespace {

using desktop_test::PanelHost;
using desktop_test::pump_until;
using testing::microphone;
using testing::speaker;

// The fixture reads the icon's properties and calls Activate on the first interface, and calls
// GetLayout and Event on the second.
constexpr const char* kItem = "org.kde.StatusNotifierItem";
constexpr const char* kMenu = "com.canonical.dbusmenu";

// The program's handle with the desktop's own tray and shortcut service.
class DesktopHandle : public testing::AppHandleDouble {
 public:
  // Replaces the double's own services, so an action that goes through the handle and a test that
  // calls app.tray() reach the same object.
  platform::Tray& tray() override { return *desktop_tray; }
  platform::ShortcutService& shortcuts() override { return *desktop_shortcuts; }

  std::unique_ptr<platform::Tray> desktop_tray = platform::make_tray();
  std::unique_ptr<platform::ShortcutService> desktop_shortcuts = platform::make_shortcut_service();
};

// The program's state on a scripted sound host with three microphones and one output, and a
// settings folder of its own. The two fixtures below add the tray or the shortcuts to it.
class ActionsOnDesktop : public ::testing::Test {
 protected:
  // Derived fixtures call this first: the menu is built from the state, and the shortcuts are read
  // from its settings.
  void SetUp() override {
    host->add(microphone("Headset Microphone"));
    host->add(microphone("Desk Microphone"));
    usb = host->add(microphone("USB Microphone"));
    host->add(speaker("CABLE Input"));
    AppConfig settings;
    // Devices are chosen by the same text the menu shows, which is why a test can compare a
    // clicked label with the saved id.
    settings.engine.priority_input_id = "Headset Microphone";
    settings.engine.secondary_input_id = "Desk Microphone";
    settings.engine.output_id = "CABLE Input";
    state = std::make_shared<AppState>(host, settings);
    // The event handlers are given only the handle and the event, so the state has to be
    // registered with the handle before a click or key press arrives.
    ASSERT_TRUE(app.states().manage(state));
    app.window = window;
    app.icon = WindowIcon{16, 16, pixels};
  }

  // A test may end with the engine still running, as the re-registering one does. It is stopped
  // here, under its control lock, while the host and the window still exist.
  void TearDown() override {
    std::lock_guard lock(state->engine.control_lock());
    state->engine.stop();
  }

  // The names in the order they were emitted, without the payloads, so one comparison checks both
  // which events came and their order.
  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : app.emitted) out.push_back(name);
    return out;
  }

  std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(16 * 16 * 4, 200);
  // Declared before xdg, whose initialiser needs the path. Members are destroyed in reverse order,
  // so the variable's guard also ends before the folder does.
  test::TempDir config_dir;
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", config_dir.path().string()};
  std::shared_ptr<testing::ScriptedHost> host = std::make_shared<testing::ScriptedHost>();
  testing::ScriptedDevicePtr usb;
  std::shared_ptr<AppState> state;
  std::shared_ptr<testing::RecordingWindow> window = std::make_shared<testing::RecordingWindow>();
  DesktopHandle app;
};

// Adds a status icon on the session bus, then reads and clicks it as another bus client would,
// through the panel member.
class TrayActionsOnDesktop : public ActionsOnDesktop {
 protected:
  void SetUp() override {
    ActionsOnDesktop::SetUp();
    auto menu = build_tray_menu(app, *state);
    ASSERT_TRUE(menu.has_value());
    auto icon = app.tray().create_icon(platform::TrayIconOptions{
        std::string(kTrayIconId), *make_tray_icon(app, false), *menu,
        "Quellora Voxhaven \u00B7 Stopped",
        [this](const platform::MenuEvent& e) { handle_menu_event(app, e); },
        [this](const platform::TrayIconEvent& e) { handle_tray_icon_event(app, e); }});
    ASSERT_TRUE(icon.has_value()) << icon.error();
    // The bus name belongs to the backend behind the icon, so the test has to get at that object.
    // The cast gives null if the tray picked another kind of backend, and the test stops there.
    auto item = std::dynamic_pointer_cast<platform::gtk::SniTrayIcon>(
        platform::gtk::find_backend(app.tray(), kTrayIconId));
    ASSERT_NE(item, nullptr);
    service = item->bus_name();
    // Registration needs the watcher on the panel's thread to answer and this thread's main loop
    // to turn, so it is awaited by pumping. Calls made earlier could find the item not yet known
    // to the panel.
    ASSERT_TRUE(pump_until([&] { return item->registered(); }));
  }

  std::string tooltip() {
    return panel.run([&](GDBusConnection*) {
      // The title is the third member of the tooltip structure, index 2. The "&s" format lends a
      // pointer into the variant, so the text is copied into out before the variant is released. A
      // failed read gives an empty string.
      GVariant* tip = panel.property(service, "/StatusNotifierItem", kItem, "ToolTip");
      const char* title = "";
      if (tip) g_variant_get_child(tip, 2, "&s", &title);
      std::string out = title;
      if (tip) g_variant_unref(tip);
      return out;
    });
  }

  // A, R, G, B of the pixel at the status dot's centre.
  std::vector<std::uint8_t> dot_centre() {
    return panel.run([&](GDBusConnection*) {
      // Only the first pixmap is read. A missing or too short one gives an empty vector, which
      // fails the caller's comparison with four bytes.
      GVariant* pixmaps = panel.property(service, "/StatusNotifierItem", kItem, "IconPixmap");
      std::vector<std::uint8_t> out;
      if (pixmaps && g_variant_n_children(pixmaps) > 0) {
        gint32 w = 0, h = 0;
        GVariant* bytes = nullptr;
        g_variant_get_child(pixmaps, 0, "(ii@ay)", &w, &h, &bytes);
        gsize n = 0;
        auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
        // Row 12, column 12 of an image 16 pixels wide with 4 bytes per pixel: (12 * 16 + 12) * 4
        // = 816. A full 16 by 16 image has 1024 bytes, so bytes 816 to 819 are inside it.
        const gsize at = (12 * 16 + 12) * 4;
        if (n >= at + 4) out.assign(data + at, data + at + 4);
        g_variant_unref(bytes);
      }
      if (pixmaps) g_variant_unref(pixmaps);
      return out;
    });
  }

  // Asks for the whole tree: parent 0 is the root, depth -1 sets no limit, and the empty name list
  // asks for all properties. The caller owns the reply, which is null when the call failed.
  GVariant* layout() {
    return panel.run([&](GDBusConnection*) {
      return panel.call(service, platform::gtk::SniTrayIcon::kMenuPath, kMenu, "GetLayout",
                        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    });
  }

  std::string describe_menu() {
    GVariant* reply = layout();
    std::string out = reply ? desktop_test::describe_layout(reply) : "";
    if (reply) g_variant_unref(reply);
    return out;
  }

  // Fetches a new layout for each click, so an id from before a menu rebuild is not used. With
  // equal labels the first one in menu order is clicked.
  void click(const std::string& label) {
    GVariant* reply = layout();
    ASSERT_NE(reply, nullptr);
    const int id = desktop_test::find_menu_id(reply, label);
    g_variant_unref(reply);
    ASSERT_GE(id, 0) << label;
    panel.run([&](GDBusConnection*) {
      GVariant* r = panel.call(service, platform::gtk::SniTrayIcon::kMenuPath, kMenu, "Event",
                               g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
      if (r) g_variant_unref(r);
      return 0;
    });
  }

  // Constructed before SetUp runs, and its constructor returns only after the watcher has asked
  // for its name, so the icon created in SetUp has a watcher to register with.
  PanelHost panel;
  std::string service;
};

TEST_F(TrayActionsOnDesktop, StartFromTheMenuRunsTheEngineAndTellsTheIconAndThePage) {
  click("Start switcher");
  ASSERT_TRUE(pump_until([&] { return !app.emitted.empty(); }));
  EXPECT_TRUE(state->engine.status().running);
  EXPECT_EQ(event_names(), std::vector<std::string>{"engine-status"});
  EXPECT_EQ(nlohmann::json::parse(app.emitted[0].second)["running"], true);
  // The tooltip is polled because the new text may arrive after the event. Only the start is
  // compared; what follows the bracket is left open.
  ASSERT_TRUE(pump_until([&] { return tooltip().starts_with("Quellora Voxhaven \u00B7 LIVE ("); }))
      << tooltip();
  EXPECT_EQ(dot_centre(), (std::vector<std::uint8_t>{255, 132, 204, 22}));  // green, opaque

  // The menu says what its entry now does.
  ASSERT_TRUE(pump_until([&] {
    // The search includes the quotes that describe_menu puts around a label, so only an entry with
    // exactly this label matches.
    return describe_menu().find("\"Stop switcher\"") != std::string::npos;
  })) << describe_menu();
  EXPECT_EQ(describe_menu().find("\"Start switcher\""), std::string::npos);
  click("Stop switcher");
  ASSERT_TRUE(pump_until([&] { return app.emitted.size() == 2; }));
  EXPECT_FALSE(state->engine.status().running);
  ASSERT_TRUE(pump_until([&] { return tooltip() == "Quellora Voxhaven \u00B7 Stopped"; }));
  EXPECT_EQ(dot_centre(), (std::vector<std::uint8_t>{255, 107, 114, 128}));  // grey
  // The status line is the first entry and is disabled, hence "(off)" at the very start of the
  // text.
  ASSERT_TRUE(pump_until([&] { return describe_menu().starts_with("(off) \"Status: Stopped\""); }))
      << describe_menu();
  EXPECT_NE(describe_menu().find("\"Start switcher\""), std::string::npos);
}

TEST_F(TrayActionsOnDesktop, ChoosingADeviceSavesTheSettingsAndRebuildsTheMenu) {
  click("USB Microphone");  // the first match: the priority submenu
  ASSERT_TRUE(pump_until([&] { return app.emitted.size() == 2; }));
  EXPECT_EQ(event_names(), (std::vector<std::string>{"config-changed", "engine-status"}));
  // Reads the settings back from the file in the temporary folder, which shows that the choice was
  // saved and not only applied in memory.
  EXPECT_EQ(load_config().engine.priority_input_id, "USB Microphone");
  EXPECT_EQ(nlohmann::json::parse(app.emitted[0].second)["engine"]["priority_input_id"],
            "USB Microphone");
  ASSERT_TRUE(pump_until([&] {
    return describe_menu().find("> \"Priority mic \u00B7 USB Microphone\"") != std::string::npos;
  }));
  const std::string menu = describe_menu();
  // The devices are listed by name, although the host was given Headset first and Desk second. The
  // check mark has moved from Headset to USB, and each line's newline pins the end of its label.
  EXPECT_NE(menu.find("> \"Priority mic \u00B7 USB Microphone\"\n"
                      "  [ ] \"Desk Microphone\"\n"
                      "  [ ] \"Headset Microphone\"\n"
                      "  [x] \"USB Microphone\"\n"),
            std::string::npos)
      << menu;
}

TEST_F(TrayActionsOnDesktop, LeftClickOnTheIconShowsTheWindow) {
  window->visible = false;
  panel.run([&](GDBusConnection*) {
    GVariant* r =
        panel.call(service, "/StatusNotifierItem", kItem, "Activate", g_variant_new("(ii)", 5, 5));
    if (r) g_variant_unref(r);
    return 0;
  });
  ASSERT_TRUE(pump_until([&] { return window->requests.size() == 2; }));
  // A click on the icon asks for two things, while the show shortcut below also asks for
  // "unminimize".
  EXPECT_EQ(window->requests, (std::vector<std::string>{"show", "focus"}));
}

class HotkeyActionsOnDesktop : public ActionsOnDesktop {
 protected:
  void SetUp() override {
    ActionsOnDesktop::SetUp();
    // These tests only press keys, so the icon gets no menu, tooltip or handlers.
    ASSERT_TRUE(app.tray().create_icon(platform::TrayIconOptions{
        std::string(kTrayIconId), *make_tray_icon(app, false), {}, "", {}, {}}));
    // The handler is in place before the first grab, so no press can arrive without one.
    app.shortcuts().set_handler(
        [this](const platform::ShortcutEvent& e) { handle_hotkey(app, e); });
    auto registered = register_hotkeys(app, state->settings);
    ASSERT_TRUE(registered.has_value()) << registered.error();
  }

  // Returns when xdotool has ended. The action itself runs later, when the test pumps the main
  // loop.
  void press(const std::string& keys) {
    ASSERT_EQ(desktop_test::run_program({"xdotool", "key", keys}), 0) << keys;
  }
};

TEST_F(HotkeyActionsOnDesktop, TheToggleShortcutStartsAndStopsTheEngine) {
  press("ctrl+alt+shift+m");
  ASSERT_TRUE(pump_until([&] { return app.emitted.size() == 1; }));
  EXPECT_TRUE(state->engine.status().running);
  EXPECT_EQ(nlohmann::json::parse(app.emitted[0].second)["running"], true);
  press("ctrl+alt+shift+m");
  ASSERT_TRUE(pump_until([&] { return app.emitted.size() == 2; }));
  EXPECT_FALSE(state->engine.status().running);
  EXPECT_EQ(nlohmann::json::parse(app.emitted[1].second)["running"], false);
  EXPECT_TRUE(window->requests.empty());
}

TEST_F(HotkeyActionsOnDesktop, TheShowShortcutBringsTheWindowBack) {
  window->visible = false;
  press("ctrl+alt+shift+i");
  ASSERT_TRUE(pump_until([&] { return window->requests.size() == 3; }));
  EXPECT_EQ(window->requests, (std::vector<std::string>{"show", "unminimize", "focus"}));
  // Showing the window sends the page nothing, so the engine was not toggled by the wrong
  // shortcut.
  EXPECT_TRUE(app.emitted.empty());
}

TEST_F(HotkeyActionsOnDesktop, ReRegisteringReplacesTheGrabs) {
  AppConfig settings;
  // An empty text leaves the show action without a shortcut, so only the toggle is grabbed.
  settings.keybinds = Keybinds{"Ctrl+Alt+J", ""};
  ASSERT_TRUE(register_hotkeys(app, settings));
  {
    // register_hotkeys works from the settings it is passed, while the state keeps its own. Both
    // get the same keybinds before a key is pressed, the state's under its mutex.
    std::lock_guard lock(state->settings_mutex);
    state->settings.keybinds = settings.keybinds;
  }
  // Pressed first on purpose: if the old grab were still there, its event would come before the
  // one the test waits for.
  press("ctrl+alt+shift+i");  // no longer grabbed
  press("ctrl+alt+j");
  ASSERT_TRUE(pump_until([&] { return app.emitted.size() == 1; }));
  EXPECT_TRUE(state->engine.status().running);
  EXPECT_TRUE(window->requests.empty());
}

}  // namespace
}  // namespace voxhaven
