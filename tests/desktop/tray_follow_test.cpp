// The tray follows the panel: an icon made before any StatusNotifier host (as at
// login) moves to a host that comes later, and back to an XEmbed tray when the host's
// watcher goes.
#include <gtest/gtest.h>

#include "desktop_support.h"
#include "platform/gtk/tray_gtk.h"
#include "platform/gtk/tray_sni.h"
#include "platform/gtk/tray_status_icon.h"

namespace voxhaven::platform {
namespace {

using desktop_test::PanelHost;
using desktop_test::pump_for;
using desktop_test::pump_until;
using desktop_test::Trayer;
using namespace std::chrono_literals;

constexpr const char* kItem = "org.kde.StatusNotifierItem";

// Sixteen pixels of four bytes make 64 bytes, and all of them hold the same value. Two calls with
// different values, such as solid(10) and solid(77), therefore differ in every byte.
TrayImage solid(std::uint8_t value) {
  return TrayImage{std::vector<std::uint8_t>(4 * 4 * 4, value), 4, 4};
}

// Fixture that starts neither a panel nor an icon by itself, because the order in which the icon,
// the PanelHost and the Trayer appear is what the tests vary. The tests keep using icon_ while the
// backend behind the id "main" changes.
class TrayFollow : public testing::Test {
 protected:
  // Must return void, since ASSERT_TRUE leaves a function with a plain return. That return ends
  // only this helper, not the test that called it.
  void make_icon() {
    tray_ = make_tray();
    auto icon = tray_->create_icon(
        TrayIconOptions{"main",
                        solid(10),
                        Menu{{MenuItem{"show", "Show window", true}}},
                        "Quellora Voxhaven \u00B7 Stopped",
                        [this](const MenuEvent& e) { menu_events_.push_back(e); },
                        {}});
    ASSERT_TRUE(icon.has_value()) << icon.error();
    icon_ = *icon;
  }

  // Looks the backend up afresh on each call, since a move replaces it. The cast gives null when
  // the icon is currently of another kind, so the tests use null or not null to tell where the
  // icon is.
  std::shared_ptr<gtk::SniTrayIcon> sni() {
    return std::dynamic_pointer_cast<gtk::SniTrayIcon>(gtk::find_backend(*tray_, "main"));
  }
  // The counterpart of sni(). The returned pointer shares ownership, so a test that keeps it also
  // keeps that backend alive after the icon has moved on.
  std::shared_ptr<gtk::StatusIconTrayIcon> xembed() {
    return std::dynamic_pointer_cast<gtk::StatusIconTrayIcon>(gtk::find_backend(*tray_, "main"));
  }

  std::string string_property(PanelHost& host, const std::string& service, const char* name) {
    return host.run([&](GDBusConnection*) {
      GVariant* value = host.property(service, "/StatusNotifierItem", kItem, name);
      std::string out = value ? g_variant_get_string(value, nullptr) : "<missing>";
      if (value) g_variant_unref(value);
      return out;
    });
  }

  // Field 2 of the ToolTip structure is the title. "&s" only borrows the text from tip, so it is
  // copied into out before tip is released. A missing property reads as an empty title.
  std::string tooltip_title(PanelHost& host, const std::string& service) {
    return host.run([&](GDBusConnection*) {
      GVariant* tip = host.property(service, "/StatusNotifierItem", kItem, "ToolTip");
      const char* title = "";
      if (tip) g_variant_get_child(tip, 2, "&s", &title);
      std::string out = title;
      if (tip) g_variant_unref(tip);
      return out;
    });
  }

  std::string menu_layout(PanelHost& host, const std::string& service) {
    return host.run([&](GDBusConnection*) {
      GVariant* reply =
          host.call(service, gtk::SniTrayIcon::kMenuPath, "com.canonical.dbusmenu", "GetLayout",
                    g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
      std::string out = reply ? desktop_test::describe_layout(reply) : "<no layout>";
      if (reply) g_variant_unref(reply);
      return out;
    });
  }

  std::unique_ptr<Tray> tray_;
  // The handle from create_icon. Tests change the tooltip, image and menu through it whichever
  // backend shows the icon.
  std::shared_ptr<TrayIcon> icon_;
  std::vector<MenuEvent> menu_events_;
};

TEST_F(TrayFollow, AnIconMadeBeforeThePanelMovesToItsHost) {
  // The test needs a session bus without a panel; with a host already there, the icon would not
  // begin as an XEmbed one.
  ASSERT_FALSE(gtk::status_notifier_host_present());
  make_icon();
  ASSERT_NE(xembed(), nullptr) << "no host yet: the XEmbed icon";
  // What the program sets meanwhile must reach the panel once it is there.
  ASSERT_TRUE(icon_->set_tooltip("Quellora Voxhaven \u00B7 LIVE (Quiet)"));
  ASSERT_TRUE(icon_->set_image(solid(77)));
  ASSERT_TRUE(icon_->set_menu(Menu{{MenuItem{"quit", "Quit", true}}}));
  pump_for(100ms);

  PanelHost panel;
  ASSERT_TRUE(pump_until([&] { return !panel.registered_items().empty(); }))
      << "the item never registered with the late watcher";
  auto item = sni();
  ASSERT_NE(item, nullptr);
  const std::string service = item->bus_name();
  EXPECT_EQ(panel.registered_items(), std::vector<std::string>{service});
  // The watcher's list and the item's own flag are two ends of one registration, so both are
  // waited for.
  ASSERT_TRUE(pump_until([&] { return item->registered(); }));
  EXPECT_EQ(tooltip_title(panel, service), "Quellora Voxhaven \u00B7 LIVE (Quiet)");
  // Only the menu set before the move shows; "Show window" from make_icon is gone.
  EXPECT_EQ(menu_layout(panel, service), "\"Quit\"\n");
  const int pixmaps = panel.run([&](GDBusConnection*) {
    GVariant* value = panel.property(service, "/StatusNotifierItem", kItem, "IconPixmap");
    // -1 keeps a missing property apart from an empty pixmap list, which would count 0.
    const int n = value ? static_cast<int>(g_variant_n_children(value)) : -1;
    if (value) g_variant_unref(value);
    return n;
  });
  EXPECT_EQ(pixmaps, 1);

  // Later changes go to the item now showing.
  ASSERT_TRUE(icon_->set_tooltip("Quellora Voxhaven \u00B7 Stopped"));
  // The signal is what tells a panel to read the title again, so it has to arrive before the new
  // value is checked.
  ASSERT_TRUE(pump_until([&] { return panel.signal_count("NewToolTip") >= 1; }));
  EXPECT_EQ(tooltip_title(panel, service), "Quellora Voxhaven \u00B7 Stopped");
}

TEST_F(TrayFollow, AWatcherWaitsForItsHostBeforeTheIconMoves) {
  make_icon();
  PanelHost panel(true, /*with_host=*/false);
  // That nothing moves cannot be waited for as a condition, so a wrong move gets a fixed 300 ms in
  // which to show itself.
  pump_for(300ms);
  EXPECT_NE(xembed(), nullptr) << "a watcher without a host shows nothing";
  EXPECT_TRUE(panel.registered_items().empty());

  panel.register_host();
  ASSERT_TRUE(pump_until([&] { return !panel.registered_items().empty(); }));
  ASSERT_NE(sni(), nullptr);
}

TEST_F(TrayFollow, WhenTheWatcherGoesTheIconReturnsToTheXEmbedTray) {
  Trayer trayer;
  // The XEmbed tray has to be up before the panel goes, or the icon would have nowhere to return
  // to.
  ASSERT_TRUE(pump_until([] { return Trayer::owns_tray_selection(); }));
  auto panel = std::make_unique<PanelHost>();
  make_icon();
  // With both kinds of tray running, the StatusNotifier host is preferred.
  ASSERT_NE(sni(), nullptr);
  ASSERT_TRUE(pump_until([&] { return !panel->registered_items().empty(); }));

  // Set while the icon is a D-Bus item and read back from the XEmbed icon below, which shows that
  // the text is carried across the move.
  ASSERT_TRUE(icon_->set_tooltip("Quellora Voxhaven \u00B7 LIVE (Priority)"));
  panel.reset();
  ASSERT_TRUE(pump_until([&] { return xembed() != nullptr; })) << "still on the vanished watcher";
  auto icon = xembed();
  // The backend changes first and the tray embeds its window later, so this takes a second wait.
  ASSERT_TRUE(pump_until([&] { return icon->embedded(); })) << "trayer did not embed it";
  EXPECT_EQ(icon->tooltip(), "Quellora Voxhaven \u00B7 LIVE (Priority)");
  // Drops the test's own reference, so that it does not keep the XEmbed icon alive through the
  // move back.
  icon.reset();

  // And over again when the panel comes back.
  panel = std::make_unique<PanelHost>();
  ASSERT_TRUE(pump_until([&] { return !panel->registered_items().empty(); }));
  ASSERT_NE(sni(), nullptr);
  EXPECT_EQ(tooltip_title(*panel, sni()->bus_name()), "Quellora Voxhaven \u00B7 LIVE (Priority)");
}

TEST_F(TrayFollow, WithoutAnyTrayTheItemWaitsOnTheBusForTheWatcher) {
  auto panel = std::make_unique<PanelHost>();
  make_icon();
  // Held for the whole test, so the later comparison is between the same object and not merely an
  // equal name.
  auto item = sni();
  ASSERT_NE(item, nullptr);
  ASSERT_TRUE(pump_until([&] { return item->registered(); }));
  panel.reset();
  ASSERT_TRUE(pump_until([&] { return !item->registered(); }));
  // Time for a wrong move or a replacement item to appear before the pointer is compared.
  pump_for(200ms);
  EXPECT_EQ(sni(), item) << "no XEmbed tray to go to: the same item stays";
  panel = std::make_unique<PanelHost>();
  ASSERT_TRUE(pump_until([&] { return item->registered(); }));
  // One entry under the unchanged bus name: the waiting item registered itself again and no second
  // one was made.
  EXPECT_EQ(panel->registered_items(), std::vector<std::string>{item->bus_name()});
}

// The panel left with no XEmbed tray around; a system tray that starts afterwards
// announces itself only on the X root window, and the icon must go there.
TEST_F(TrayFollow, AnXEmbedTrayThatStartsAfterTheHostLeftGetsTheIcon) {
  auto panel = std::make_unique<PanelHost>();
  make_icon();
  auto item = sni();
  ASSERT_NE(item, nullptr);
  ASSERT_TRUE(pump_until([&] { return item->registered(); }));
  ASSERT_TRUE(icon_->set_tooltip("Quellora Voxhaven \u00B7 LIVE (Quiet)"));
  panel.reset();
  ASSERT_TRUE(pump_until([&] { return !item->registered(); }));
  // Releases the test's share of the D-Bus item, which the icon is about to leave.
  item.reset();
  // The item still exists on the bus, but nothing displays it, so the kind is Absent and not
  // StatusNotifier.
  EXPECT_EQ(tray_->host_kind(), TrayHost::Absent);

  Trayer trayer;
  ASSERT_TRUE(pump_until([&] { return xembed() != nullptr; }, 20s)) << "still on the bus";
  auto icon = xembed();
  ASSERT_TRUE(pump_until([&] { return icon->embedded(); }, 20s)) << "trayer did not embed it";
  EXPECT_EQ(icon->tooltip(), "Quellora Voxhaven \u00B7 LIVE (Quiet)");
  EXPECT_EQ(tray_->host_kind(), TrayHost::XEmbed);
}

// Waiting for a tray: answered at once when there is one, as soon as one comes, and
// with false when the grace passes without one.
TEST_F(TrayFollow, WaitingForATrayEndsWhenOneComesOrTheGraceIsOver) {
  make_icon();
  std::vector<bool> answers;
  tray_->when_host(300ms, [&](bool shown) { answers.push_back(shown); });
  // Without a tray the callback must not run inside when_host; the answer comes later, from the
  // main loop.
  EXPECT_TRUE(answers.empty());
  ASSERT_TRUE(pump_until([&] { return !answers.empty(); }));
  EXPECT_EQ(answers, std::vector<bool>{false});

  answers.clear();
  // The grace of 60 s is far longer than the 20 s allowed below, so an answer in that time comes
  // from the panel and not from the grace running out.
  tray_->when_host(60s, [&](bool shown) { answers.push_back(shown); });
  pump_for(200ms);
  EXPECT_TRUE(answers.empty());
  PanelHost panel;
  ASSERT_TRUE(pump_until([&] { return !answers.empty(); }, 20s));
  EXPECT_EQ(answers, std::vector<bool>{true});
  EXPECT_EQ(tray_->host_kind(), TrayHost::StatusNotifier);

  answers.clear();
  tray_->when_host(60s, [&](bool shown) { answers.push_back(shown); });
  // No events are pumped since the call, so the answer must have been given inside when_host
  // itself.
  EXPECT_EQ(answers, std::vector<bool>{true}) << "a tray is there: at once";
}

TEST_F(TrayFollow, ASystemTrayThatComesDuringTheGraceEndsTheWait) {
  make_icon();
  std::vector<bool> answers;
  tray_->when_host(60s, [&](bool shown) { answers.push_back(shown); });
  // Lets the wait get under way before the tray starts, so the tray really arrives in the middle
  // of the grace.
  pump_for(200ms);
  Trayer trayer;
  ASSERT_TRUE(pump_until([&] { return !answers.empty(); }, 20s));
  EXPECT_EQ(answers, std::vector<bool>{true});
  EXPECT_EQ(tray_->host_kind(), TrayHost::XEmbed);
}

}  // namespace
}  // namespace voxhaven::platform
