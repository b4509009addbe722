/*
 * Checks the GTK status icon on an X display, with a separate tray window embedding it as a
 * desktop panel would. The fixture waits for the tray to own its selection, creates an icon called
 * "main" and waits until it is embedded, so the tests start with a window they can click. Clicks
 * come from xdotool, and what they cause reaches the handlers through the main loop, which is why
 * the tests pump until a condition holds before they compare anything. Two logs shared with the
 * handlers collect the menu and icon events.
 */
#include <gtest/gtest.h>

#include <thread>

#include "desktop_support.h"
#include "platform/gtk/tray_gtk.h"
#include "platform/gtk/tray_status_icon.h"

// Xlib's macros (None, Bool, Status) clash with gtest's names: include it last.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace voxhaven::platform {
namespace {

using desktop_test::pump_until;
using desktop_test::Trayer;

class TrayStatusIcon : public testing::Test {
 protected:
  // The steps build on one another: with a StatusNotifier host present the cast below would not
  // find the XEmbed icon, and without a tray selection owner there would be nothing to embed it. A
  // fatal failure here keeps the test body from running, so tests may use `icon_` and `backend_`
  // unchecked.
  void SetUp() override {
    ASSERT_FALSE(gtk::status_notifier_host_present()) << "this bus must have no watcher";
    ASSERT_TRUE(pump_until([&] { return trayer_.owns_tray_selection(); }));
    tray_ = make_tray();
    // The image is 16 by 16 pixels at four bytes each, 1024 bytes in all. Both handlers capture a
    // copy of the log's shared pointer, not `this`.
    auto icon = tray_->create_icon(TrayIconOptions{
        "main", TrayImage{std::vector<std::uint8_t>(16 * 16 * 4, 200), 16, 16},
        Menu{{MenuItem{"show", "Show window", true}, Separator{}, MenuItem{"quit", "Quit", true}}},
        "Quellora Voxhaven · Stopped", [log = menu_log_](const MenuEvent& e) { log->push_back(e); },
        [log = icon_log_](const TrayIconEvent& e) { log->push_back(e); }});
    ASSERT_TRUE(icon.has_value()) << icon.error();
    icon_ = *icon;
    // The cast gives null for any other kind of backend, so the next assertion also proves which
    // implementation was chosen.
    backend_ =
        std::dynamic_pointer_cast<gtk::StatusIconTrayIcon>(gtk::find_backend(*tray_, "main"));
    ASSERT_NE(backend_, nullptr) << "no StatusNotifier host: expected the XEmbed icon";
    ASSERT_TRUE(pump_until([&] { return backend_->embedded(); })) << "trayer did not embed it";
  }

  void TearDown() override {
    // Both references to the icon go before the tray that made it. `trayer_` is still running at
    // this point, because members are destroyed only after TearDown.
    backend_.reset();
    icon_.reset();
    tray_.reset();
  }

  Trayer trayer_;
  std::unique_ptr<Tray> tray_;
  std::shared_ptr<TrayIcon> icon_;
  std::shared_ptr<gtk::StatusIconTrayIcon> backend_;
  // The handlers own what they record: an event still on its way to the main loop when
  // a test ends must not land in a fixture that is gone.
  std::shared_ptr<std::vector<MenuEvent>> menu_log_ = std::make_shared<std::vector<MenuEvent>>();
  std::shared_ptr<std::vector<TrayIconEvent>> icon_log_ =
      std::make_shared<std::vector<TrayIconEvent>>();
  // These references must stay below the pointers they dereference: members are initialised in
  // declaration order.
  std::vector<MenuEvent>& menu_events_ = *menu_log_;
  std::vector<TrayIconEvent>& icon_events_ = *icon_log_;
};

TEST_F(TrayStatusIcon, TrayerEmbedsTheIconWindow) {
  EXPECT_EQ(backend_->tooltip(), "Quellora Voxhaven · Stopped");
  Display* display = gdk_x11_get_default_xdisplay();
  const Window window = backend_->x11_window();
  ASSERT_NE(window, 0u);
  // The tray maps the window a moment after it has embedded it.
  EXPECT_TRUE(pump_until([&] {
    // IsViewable needs the window and all its ancestors to be mapped, so it also covers the tray's
    // own window. A zero return means the query failed and counts as not yet.
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display, window, &attributes) != 0 &&
           attributes.map_state == IsViewable;
  }));
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  // A plain top-level window without a reparenting manager has the root as its parent; embedding
  // puts the tray's window in between. The child list is allocated by Xlib, may be null, and is
  // freed though it is not used.
  ASSERT_NE(XQueryTree(display, window, &root, &parent, &children, &count), 0);
  if (children) XFree(children);
  EXPECT_NE(parent, root) << "the icon window was not reparented into the tray";
}

TEST_F(TrayStatusIcon, LeftClickReportsPressThenRelease) {
  // xdotool takes the window id as decimal text, and "4 4" is then measured from that window's top
  // left corner.
  const std::string window = std::to_string(backend_->x11_window());
  ASSERT_EQ(desktop_test::run_program(
                {"xdotool", "mousemove", "--window", window, "4", "4", "click", "1"}),
            0);
  // One click makes two events, which may arrive in different turns of the loop, so waiting for
  // the first alone would make index 1 below unreliable.
  ASSERT_TRUE(pump_until([&] { return icon_events_.size() >= 2; }));
  EXPECT_EQ(icon_events_[0].kind, TrayIconEventKind::Click);
  EXPECT_EQ(icon_events_[0].button, MouseButton::Left);
  EXPECT_EQ(icon_events_[0].button_state, MouseButtonState::Down);
  EXPECT_EQ(icon_events_[1].button_state, MouseButtonState::Up);
  EXPECT_EQ(icon_events_[1].id, "main");
}

TEST_F(TrayStatusIcon, RightClickOpensTheMenuAndItsEntriesDeliverIds) {
  const std::string window = std::to_string(backend_->x11_window());
  ASSERT_EQ(desktop_test::run_program(
                {"xdotool", "mousemove", "--window", window, "4", "4", "click", "3"}),
            0);
  GtkWidget* menu = backend_->gtk_menu();
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(menu); }));
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
  // The last child is "Quit". The list belongs to the caller but the widgets in it do not, so only
  // the list is freed.
  gtk_menu_item_activate(GTK_MENU_ITEM(g_list_last(items)->data));
  g_list_free(items);
  ASSERT_TRUE(pump_until([&] { return !menu_events_.empty(); }));
  EXPECT_EQ(menu_events_, std::vector<MenuEvent>{{"quit"}});
  gtk_menu_popdown(GTK_MENU(menu));
}

// The status watcher replaces the menu whenever the engine switches sources: one the
// user has open must stay open, and its entries must still work.
TEST_F(TrayStatusIcon, AMenuReplacedWhileOpenStaysOpenUntilClosed) {
  const std::string window = std::to_string(backend_->x11_window());
  ASSERT_EQ(desktop_test::run_program(
                {"xdotool", "mousemove", "--window", window, "4", "4", "click", "3"}),
            0);
  // The extra reference keeps this widget valid after the icon has moved on to another menu; it is
  // given back once the last check on it is done.
  GtkWidget* open = GTK_WIDGET(g_object_ref(backend_->gtk_menu()));
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(open); }));

  ASSERT_TRUE(icon_->set_menu(
      Menu{{MenuItem{"show", "Show window", true}, MenuItem{"toggle", "Stop switcher", true},
            MenuItem{"quit", "Quit", true}}}));
  // The new menu has to be in place before the old one is checked, or the mapped test would pass
  // without any replacement.
  ASSERT_TRUE(pump_until([&] { return backend_->gtk_menu() != open; }));
  EXPECT_TRUE(gtk_widget_get_mapped(open));

  // Choosing an entry closes the menu first, then activates the entry.
  GList* items = gtk_container_get_children(GTK_CONTAINER(open));
  gtk_menu_shell_activate_item(GTK_MENU_SHELL(open), GTK_WIDGET(g_list_last(items)->data), TRUE);
  g_list_free(items);
  ASSERT_TRUE(pump_until([&] { return !menu_events_.empty(); }));
  EXPECT_EQ(menu_events_, std::vector<MenuEvent>{{"quit"}});
  EXPECT_FALSE(gtk_widget_get_visible(open));
  g_object_unref(open);

  ASSERT_EQ(desktop_test::run_program(
                {"xdotool", "mousemove", "--window", window, "4", "4", "click", "3"}),
            0);
  // Fetched again because `open` is no longer the icon's menu and its reference has been released.
  GtkWidget* fresh = backend_->gtk_menu();
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(fresh); }));
  items = gtk_container_get_children(GTK_CONTAINER(fresh));
  EXPECT_EQ(g_list_length(items), 3u);
  g_list_free(items);
  gtk_menu_popdown(GTK_MENU(fresh));
}

TEST_F(TrayStatusIcon, SettersApplyFromAnotherThread) {
  std::thread watcher([&] {
    EXPECT_TRUE(icon_->set_tooltip("Quellora Voxhaven · LIVE (Quiet)"));
    EXPECT_TRUE(icon_->set_menu(Menu{{MenuItem{"only", "Only", true}}}));
  });
  // The join blocks the main loop, so both setters must return without waiting for it; a setter
  // that did wait would hang here. Their effects are looked for only afterwards, while pumping.
  watcher.join();
  ASSERT_TRUE(pump_until([&] {
    // The menu is fetched anew on each try, since the replacement may be a different widget. The
    // count falls from three children to one when it has arrived.
    GList* items = gtk_container_get_children(GTK_CONTAINER(backend_->gtk_menu()));
    const guint n = g_list_length(items);
    g_list_free(items);
    return n == 1;
  }));
  EXPECT_EQ(backend_->tooltip(), "Quellora Voxhaven · LIVE (Quiet)");
  EXPECT_TRUE(backend_->embedded());
}

}  // namespace
}  // namespace voxhaven::platform
