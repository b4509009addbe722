#pragma once
// The XEmbed fallback: a GtkStatusIcon hosted by any freedesktop system tray
// (trayer, stalonetray, older panels). Right click opens the menu.

#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "platform/gtk/tray_gtk.h"
#include "platform/gtk/tray_menu_gtk.h"

namespace voxhaven::platform::gtk {

class StatusIconTrayIcon final : public TrayIconBackend {
 public:
  explicit StatusIconTrayIcon(const TrayIconOptions& options);
  ~StatusIconTrayIcon() override;
  StatusIconTrayIcon(const StatusIconTrayIcon&) = delete;
  StatusIconTrayIcon& operator=(const StatusIconTrayIcon&) = delete;

  void apply_tooltip(const std::string& tooltip) override;
  void apply_image(const TrayImage& image) override;
  void apply_menu(const Menu& menu) override;

  // Whether a system tray has embedded the icon, and the icon's own X window (0 while
  // not embedded).
  bool embedded() const;
  unsigned long x11_window() const;
  GtkWidget* gtk_menu() const { return menu_.current(); }
  std::string tooltip() const;

  // Whether an XEmbed system tray runs on the default display (an X display whose
  // screen's system tray selection has an owner).
  static bool tray_manager_present();

 private:
  static gboolean on_button(GtkStatusIcon*, GdkEventButton* event, gpointer self);
  static void on_popup_menu(GtkStatusIcon*, guint button, guint time, gpointer self);

  std::string id_;
  TrayIconEventHandler on_icon_event_;
  std::shared_ptr<MenuActivation> activation_;
  GtkStatusIcon* icon_ = nullptr;
  PopupMenu menu_;
};

}  // namespace voxhaven::platform::gtk
