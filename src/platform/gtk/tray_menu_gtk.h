#pragma once
// Turns the program's menu value into a GtkMenu: shown directly by the XEmbed icon and
// exported over D-Bus by the StatusNotifierItem.

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

#include "shell/tray.h"

namespace voxhaven::platform::gtk {

using MenuActivation = std::function<void(const std::string& id)>;

// A new GtkMenu owned by the caller (floating reference sunk). Activating a plain or
// check item calls on_activate with its id; submenu titles and separators never do.
GtkWidget* build_gtk_menu(const Menu& menu, std::shared_ptr<MenuActivation> on_activate);

// Releases a menu made by build_gtk_menu.
void release_gtk_menu(GtkWidget* menu);

// The GtkMenu a tray icon pops up itself. A menu replaced while it is open stays open,
// its entries still working, until the user closes it: the menu is rebuilt each time
// the engine switches sources, and one torn down under the pointer would put every
// entry out of reach while someone speaks. Main loop only.
class PopupMenu {
 public:
  PopupMenu() = default;
  ~PopupMenu();
  PopupMenu(const PopupMenu&) = delete;
  PopupMenu& operator=(const PopupMenu&) = delete;

  // Takes a menu made by build_gtk_menu as the one to show from now on.
  void replace(GtkWidget* fresh);
  void popup_at_pointer() const;
  GtkWidget* current() const { return menu_; }

 private:
  static void on_retired_hidden(GtkWidget* menu, gpointer self);
  static gboolean release_retired(gpointer self);
  void drop_retired();

  GtkWidget* menu_ = nullptr;
  // The menu replaced while it was open; released once it has closed and its
  // activation, if any, has run.
  GtkWidget* retired_ = nullptr;
  guint release_source_ = 0;
};

}  // namespace voxhaven::platform::gtk
