#pragma once
// A StatusNotifierItem on the session bus: tooltip and ARGB pixmap as properties,
// Activate as a left click, the menu exported with libdbusmenu. Panels list and
// remember the item by its Id and show its Title; the properties the item does not
// use are there, empty, so that panels reading them find no error.

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/server.h>

#include <expected>
#include <memory>
#include <string>

#include "platform/gtk/tray_gtk.h"
#include "platform/gtk/tray_menu_gtk.h"

namespace voxhaven::platform::gtk {

class SniTrayIcon final : public TrayIconBackend {
 public:
  static constexpr const char* kObjectPath = "/StatusNotifierItem";
  static constexpr const char* kMenuPath = "/StatusNotifierItem/Menu";
  // The program's own id and name, whatever the icon's id inside the program.
  static constexpr const char* kItemId = "quellora-voxhaven";
  static constexpr const char* kItemTitle = "Quellora Voxhaven";

  static std::expected<std::unique_ptr<SniTrayIcon>, std::string> create(
      const TrayIconOptions& options);
  ~SniTrayIcon() override;
  SniTrayIcon(const SniTrayIcon&) = delete;
  SniTrayIcon& operator=(const SniTrayIcon&) = delete;

  void apply_tooltip(const std::string& tooltip) override;
  void apply_image(const TrayImage& image) override;
  void apply_menu(const Menu& menu) override;

  // The well-known name the item owns: org.kde.StatusNotifierItem-<pid>-<n>.
  const std::string& bus_name() const { return bus_name_; }
  // Whether the watcher now on the bus accepted the item's registration.
  bool registered() const { return registered_; }

 private:
  explicit SniTrayIcon(const TrayIconOptions& options);
  std::expected<void, std::string> export_on(GDBusConnection* bus);

  static void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar* method, GVariant* parameters,
                             GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* property, GError**, gpointer self);
  static void on_name_acquired(GDBusConnection*, const gchar*, gpointer self);
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self);
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self);

  GVariant* pixmap_variant() const;
  void emit(const char* signal, GVariant* parameters = nullptr);
  void register_with_watcher();
  void check_menu_exported();
  void deliver_click(MouseButton button, int x, int y);

  std::string id_;
  std::string tooltip_;
  TrayImage image_;
  MenuEventHandler on_menu_event_;
  TrayIconEventHandler on_icon_event_;
  std::shared_ptr<MenuActivation> activation_;

  GDBusConnection* bus_ = nullptr;
  std::string bus_name_;
  guint object_id_ = 0;
  guint owner_id_ = 0;
  guint watch_id_ = 0;
  bool name_acquired_ = false;
  bool watcher_present_ = false;
  bool registered_ = false;
  // The menu server puts its object on the bus a little later than the item's own;
  // a panel told about the item reads the menu at once, so registration waits for it.
  bool menu_exported_ = false;
  bool menu_check_pending_ = false;
  int menu_checks_ = 0;
  guint menu_check_timer_ = 0;
  // Points at the item while it lives: a registration reply that arrives after the
  // item has gone finds null here.
  std::shared_ptr<SniTrayIcon*> self_ = std::make_shared<SniTrayIcon*>(this);
  DbusmenuServer* menu_server_ = nullptr;
  PopupMenu menu_;
};

}  // namespace voxhaven::platform::gtk
