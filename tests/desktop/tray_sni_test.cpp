/*
 * Checks the tray icon as a panel sees it over D-Bus: its properties, pixmap, menu layout and
 * signals, and the events that clicks send back to the program. The fixture starts a PanelHost
 * first, then creates the icon and waits until the item is registered, so each test begins with an
 * item that can be addressed by service_. Tests change the icon through icon_ or act as the panel
 * through host_, then compare what the other side received. Menu clicks go by label: the helpers
 * read the current layout, find the id and send the event. Events reach the handlers through the
 * main loop, so tests pump until they have arrived.
 */
#include <gtest/gtest.h>

#include <thread>

#include "desktop_support.h"
#include "platform/gtk/tray_gtk.h"
#include "platform/gtk/tray_sni.h"

namespace voxhaven::platform {
namespace {

using desktop_test::PanelHost;
using desktop_test::pump_until;

constexpr const char* kItem = "org.kde.StatusNotifierItem";
constexpr const char* kMenu = "com.canonical.dbusmenu";

// Four pixels whose channels all differ, so a swapped or dropped byte shows.
TrayImage two_by_two() {
  // The bytes are R, G, B, A for each pixel, row by row. The second pixel, 0,255,0,128, is green
  // at half opacity and comes back from the bus as 128,0,255,0.
  return TrayImage{{255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 1, 2, 3, 4}, 2, 2};
}

// Holds each kind of entry the layout test tells apart: plain, disabled, separator, submenu, and
// check entries that are on, off or disabled. Tests find entries by label but expect the ids in
// the events, so a change to either must be followed there.
Menu program_like_menu() {
  return Menu{{
      MenuItem{"status_info", "Status: Stopped", false},
      Separator{},
      MenuItem{"show", "Show window", true},
      MenuItem{"toggle", "Start switcher", true},
      Submenu{"sub_prio",
              "Priority mic · Headset Microphone",
              true,
              {CheckItem{"prio:SGVhZHNldCBNaWNyb3Bob25l", "Headset Microphone", true, true},
               CheckItem{"prio:RGVzaw", "Desk", true, false}}},
      Submenu{"sub_out",
              "Virtual output · ",
              true,
              {CheckItem{"out_empty", "(no output devices)", false, false}}},
      Separator{},
      CheckItem{"start_with_windows", "Start with Windows", true, true},
      MenuItem{"quit", "Quit", true},
  }};
}

// Fixture with a panel already present, so the icon is a D-Bus item from the start. The events of
// its two handlers collect in menu_events_ and icon_events_.
class TraySni : public testing::Test {
 protected:
  void SetUp() override {
    tray_ = make_tray();
    auto icon = tray_->create_icon(
        TrayIconOptions{"main", two_by_two(), program_like_menu(), "Quellora Voxhaven · Stopped",
                        [this](const MenuEvent& e) { menu_events_.push_back(e); },
                        [this](const TrayIconEvent& e) { icon_events_.push_back(e); }});
    ASSERT_TRUE(icon.has_value()) << icon.error();
    icon_ = *icon;
    auto backend = std::dynamic_pointer_cast<gtk::SniTrayIcon>(gtk::find_backend(*tray_, "main"));
    ASSERT_NE(backend, nullptr) << "a watcher with a host is present: expected the D-Bus item";
    // The bus name is the address for all the helpers below. A test that makes another icon has to
    // set it again.
    service_ = backend->bus_name();
    // The item registers on its own time; without this wait a test could read the watcher's list
    // while it is still empty.
    ASSERT_TRUE(pump_until([&] { return !host_->registered_items().empty(); }));
  }

  std::string tooltip_title() {
    return host_->run([&](GDBusConnection*) {
      GVariant* tip = host_->property(service_, "/StatusNotifierItem", kItem, "ToolTip");
      const char* title = "";
      // "&s" lends a pointer into tip, so the title is copied before tip is released.
      g_variant_get_child(tip, 2, "&s", &title);
      std::string out = title;
      g_variant_unref(tip);
      return out;
    });
  }

  // (width, height, ARGB bytes) of the first pixmap.
  std::tuple<int, int, std::vector<std::uint8_t>> pixmap() {
    return host_->run([&](GDBusConnection*) {
      GVariant* pixmaps = host_->property(service_, "/StatusNotifierItem", kItem, "IconPixmap");
      // An item without a pixmap gives 0, 0 and no bytes, which a comparison reports as a plain
      // mismatch.
      std::tuple<int, int, std::vector<std::uint8_t>> out{0, 0, {}};
      if (g_variant_n_children(pixmaps) > 0) {
        gint32 w = 0;
        gint32 h = 0;
        GVariant* bytes = nullptr;
        g_variant_get_child(pixmaps, 0, "(ii@ay)", &w, &h, &bytes);
        gsize n = 0;
        // The array still belongs to bytes, so the vector has to copy it before the unref below.
        auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
        out = {w, h, std::vector<std::uint8_t>(data, data + n)};
        g_variant_unref(bytes);
      }
      g_variant_unref(pixmaps);
      return out;
    });
  }

  // The caller owns the reply and must unref it. The menu's path is taken from the item's Menu
  // property, as a panel finds it, and not from a constant.
  GVariant* layout() {
    const std::string path = menu_path();
    return host_->run([&](GDBusConnection*) {
      return host_->call(service_, path, kMenu, "GetLayout",
                         g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    });
  }

  std::string menu_path() {
    return host_->run([&](GDBusConnection*) {
      GVariant* path = host_->property(service_, "/StatusNotifierItem", kItem, "Menu");
      std::string out = g_variant_get_string(path, nullptr);
      g_variant_unref(path);
      return out;
    });
  }

  std::string describe_menu() {
    GVariant* reply = layout();
    std::string out = desktop_test::describe_layout(reply);
    g_variant_unref(reply);
    return out;
  }

  // Reads the layout anew for each click, because set_menu may have changed the entries since the
  // last one. It only sends the event; the caller has to pump until the handler has run. A label
  // that is not found ends this helper, not the test.
  void click_menu_entry(const std::string& label) {
    GVariant* reply = layout();
    const int id = desktop_test::find_menu_id(reply, label);
    g_variant_unref(reply);
    ASSERT_GE(id, 0) << label;
    const std::string path = menu_path();
    host_->run([&](GDBusConnection*) {
      GVariant* r = host_->call(service_, path, kMenu, "Event",
                                g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
      if (r) g_variant_unref(r);
      return 0;
    });
  }

  // Made by its initializer, so the panel exists before SetUp creates the icon. Being declared
  // first it is also destroyed last, after the tray and the icon.
  std::unique_ptr<PanelHost> host_ = std::make_unique<PanelHost>();
  std::unique_ptr<Tray> tray_;
  std::shared_ptr<TrayIcon> icon_;
  std::string service_;
  std::vector<MenuEvent> menu_events_;
  std::vector<TrayIconEvent> icon_events_;
};

TEST_F(TraySni, RegistersItsBusNameWithTheWatcher) {
  EXPECT_EQ(host_->registered_items(), std::vector<std::string>{service_});
  // For process 1234 the name must begin with "org.kde.StatusNotifierItem-1234-"; what follows the
  // last dash is left open.
  EXPECT_TRUE(service_.starts_with("org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-"));
}

TEST_F(TraySni, RegistersAgainWithAWatcherThatRestarts) {
  // The reset has to be a step of its own: assigning the new host directly would construct it
  // while the old one still existed.
  host_.reset();                          // the panel goes away ...
  host_ = std::make_unique<PanelHost>();  // ... and comes back with an empty list
  ASSERT_TRUE(pump_until([&] { return !host_->registered_items().empty(); }));
  EXPECT_EQ(host_->registered_items(), std::vector<std::string>{service_});
  // Being listed is not enough; this read shows that the item still answers after the restart.
  EXPECT_EQ(tooltip_title(), "Quellora Voxhaven · Stopped");
}

TEST_F(TraySni, PanelsListTheItemUnderTheProgramsOwnIdAndName) {
  const auto read = [&](const char* name) {
    return host_->run([&](GDBusConnection*) {
      GVariant* value = host_->property(service_, "/StatusNotifierItem", kItem, name);
      std::string out = value ? g_variant_get_string(value, nullptr) : "<missing>";
      if (value) g_variant_unref(value);
      return out;
    });
  };
  EXPECT_EQ(read("Id"), "quellora-voxhaven");
  EXPECT_EQ(read("Title"), "Quellora Voxhaven");
}

TEST_F(TraySni, PropertiesTheItemDoesNotUseAreThereAndEmpty) {
  // Panels read all properties at once; one missing fails the whole read.
  const std::string all = host_->run([&](GDBusConnection*) {
    GVariant* reply =
        host_->call(service_, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll",
                    g_variant_new("(s)", kItem));
    std::string out;
    // A failed GetAll gives an empty string, which cannot match the six expected lines.
    if (!reply) return out;
    GVariant* props = g_variant_get_child_value(reply, 0);
    for (const char* name : {"IconThemePath", "OverlayIconName", "AttentionIconName", "IconName",
                             "OverlayIconPixmap", "AttentionIconPixmap"}) {
      GVariant* value = g_variant_lookup_value(props, name, nullptr);
      // TRUE prints the type where the value alone does not show it, so an empty pixmap list
      // appears as "@a(iiay) []" and its type is checked too. Both branches return allocated text,
      // which g_free releases.
      gchar* text = value ? g_variant_print(value, TRUE) : g_strdup("<missing>");
      out += std::string(name) + "=" + text + "\n";
      g_free(text);
      if (value) g_variant_unref(value);
    }
    g_variant_unref(props);
    g_variant_unref(reply);
    return out;
  });
  EXPECT_EQ(all,
            "IconThemePath=''\n"
            "OverlayIconName=''\n"
            "AttentionIconName=''\n"
            "IconName=''\n"
            "OverlayIconPixmap=@a(iiay) []\n"
            "AttentionIconPixmap=@a(iiay) []\n");
}

TEST_F(TraySni, TooltipIsTheTitleOfTheToolTipProperty) {
  EXPECT_EQ(tooltip_title(), "Quellora Voxhaven · Stopped");
}

TEST_F(TraySni, IconPixmapIsArgbInNetworkByteOrder) {
  const auto [w, h, argb] = pixmap();
  EXPECT_EQ(w, 2);
  EXPECT_EQ(h, 2);
  // Alpha moves to the front of each pixel: 1,2,3,4 becomes 4,1,2,3. The colours are not scaled by
  // alpha: green stays 255 at alpha 128, and the blue pixel keeps its 255 at alpha 0.
  EXPECT_EQ(argb, (std::vector<std::uint8_t>{255, 255, 0, 0, 128, 0, 255, 0,  //
                                             0, 0, 0, 255, 4, 1, 2, 3}));
}

TEST_F(TraySni, MenuLayoutShowsLabelsChecksEnabledFlagsSubmenusAndSeparators) {
  // Comparing the whole text also pins the order and the nesting, where entries of a submenu are
  // indented by two spaces. An entry can carry two marks, as the disabled check entry does.
  EXPECT_EQ(describe_menu(),
            "(off) \"Status: Stopped\"\n"
            "---\n"
            "\"Show window\"\n"
            "\"Start switcher\"\n"
            "> \"Priority mic · Headset Microphone\"\n"
            "  [x] \"Headset Microphone\"\n"
            "  [ ] \"Desk\"\n"
            "> \"Virtual output · \"\n"
            "  [ ] (off) \"(no output devices)\"\n"
            "---\n"
            "[x] \"Start with Windows\"\n"
            "\"Quit\"\n");
}

TEST_F(TraySni, LabelsKeepUnderscoresLiteral) {
  ASSERT_TRUE(icon_->set_menu(Menu{{MenuItem{"dev", "USB_Audio_Mic", true}}}));
  // dbusmenu labels use "_" for mnemonics; a literal one travels doubled.
  EXPECT_EQ(describe_menu(), "\"USB__Audio__Mic\"\n");
}

TEST_F(TraySni, ClickedMenuEntriesDeliverTheirIds) {
  click_menu_entry("Show window");
  click_menu_entry("Desk");  // inside a submenu
  click_menu_entry("Start with Windows");
  // All three clicks are sent first and awaited together, so the comparison below also checks that
  // they arrive in order.
  ASSERT_TRUE(pump_until([&] { return menu_events_.size() == 3; }));
  EXPECT_EQ(menu_events_,
            (std::vector<MenuEvent>{{"show"}, {"prio:RGVzaw"}, {"start_with_windows"}}));
}

TEST_F(TraySni, HandlerMayReplaceTheMenuWhoseEntryWasClicked) {
  // The icon is made anew because this handler must call back into the icon itself, which the
  // fixture's handlers do not do. Ids are unique within a tray, so the new tray can use "main"
  // again.
  tray_.reset();
  tray_ = make_tray();
  std::shared_ptr<TrayIcon> icon;
  int clicks = 0;
  // The variable is declared before the call so that the handler can capture it by reference; it
  // is filled by the time a click can arrive.
  icon = *tray_->create_icon(
      TrayIconOptions{"main",
                      two_by_two(),
                      program_like_menu(),
                      "t",
                      [&](const MenuEvent&) {
                        ++clicks;
                        // Replaces the menu while the click on one of its entries is still being
                        // handled, so the old entry and its handler must survive until this call
                        // returns.
                        EXPECT_TRUE(icon->set_menu(Menu{{MenuItem{"quit", "Quit again", true}}}));
                      },
                      {}});
  // The new icon has its own bus name; with the old one the helpers would address the fixture's
  // first item.
  service_ =
      std::dynamic_pointer_cast<gtk::SniTrayIcon>(gtk::find_backend(*tray_, "main"))->bus_name();
  click_menu_entry("Quit");
  ASSERT_TRUE(pump_until([&] { return clicks == 1; }));
  EXPECT_EQ(describe_menu(), "\"Quit again\"\n");
}

TEST_F(TraySni, ActivateIsALeftClickPressThenRelease) {
  host_->run([&](GDBusConnection*) {
    GVariant* r = host_->call(service_, "/StatusNotifierItem", kItem, "Activate",
                              g_variant_new("(ii)", 10, 20));
    if (r) g_variant_unref(r);
    return 0;
  });
  // One Activate call must produce two events, Down and then Up, both with the position 10, 20
  // that the panel passed.
  ASSERT_TRUE(pump_until([&] { return icon_events_.size() == 2; }));
  EXPECT_EQ(icon_events_[0], (TrayIconEvent{"main", TrayIconEventKind::Click, MouseButton::Left,
                                            MouseButtonState::Down, 10, 20}));
  EXPECT_EQ(icon_events_[1], (TrayIconEvent{"main", TrayIconEventKind::Click, MouseButton::Left,
                                            MouseButtonState::Up, 10, 20}));
}

TEST_F(TraySni, UpdatesFromAnotherThreadReachTheBusWithTheirSignals) {
  std::thread watcher([&] {
    auto icon = tray_->find_icon("main");
    // In the thread's lambda a failed ASSERT ends only that lambda; the test goes on after the
    // join.
    ASSERT_NE(icon, nullptr);
    EXPECT_TRUE(icon->set_tooltip("Quellora Voxhaven · LIVE (Priority)"));
    EXPECT_TRUE(icon->set_image(TrayImage{{9, 8, 7, 6}, 1, 1}));
    EXPECT_TRUE(icon->set_menu(Menu{{CheckItem{"x", "Only entry", true, false}}}));
  });
  // The main thread is blocked here and runs no main loop, so the setters must be able to return
  // without waiting for it. The changes go out only once pump_until runs.
  watcher.join();
  ASSERT_TRUE(pump_until([&] {
    return host_->signal_count("NewToolTip") >= 1 && host_->signal_count("NewIcon") >= 1;
  }));
  EXPECT_EQ(tooltip_title(), "Quellora Voxhaven · LIVE (Priority)");
  // The single pixel 9,8,7,6 arrives as 6,9,8,7, alpha first.
  EXPECT_EQ(pixmap(), std::make_tuple(1, 1, std::vector<std::uint8_t>{6, 9, 8, 7}));
  EXPECT_EQ(describe_menu(), "[ ] \"Only entry\"\n");
}

TEST_F(TraySni, BadImagesAndDuplicateIdsAreRefused) {
  // A 1x1 image needs 1 * 1 * 4 = 4 bytes and this one has three.
  auto short_image = icon_->set_image(TrayImage{{1, 2, 3}, 1, 1});
  ASSERT_FALSE(short_image.has_value());
  EXPECT_EQ(short_image.error(), "tray image of 1x1 needs 4 bytes, got 3");
  // The fixture's icon already holds "main" in this tray, so a second one is an error and does not
  // replace the first.
  auto duplicate = tray_->create_icon(TrayIconOptions{"main", two_by_two(), {}, "", {}, {}});
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error(), "tray icon \"main\" already exists");
  EXPECT_EQ(tray_->find_icon("other"), nullptr);
  // The refused image left the published one alone.
  EXPECT_EQ(std::get<2>(pixmap()).size(), 16u);
}

}  // namespace
}  // namespace voxhaven::platform
