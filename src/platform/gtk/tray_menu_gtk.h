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

}  // namespace voxhaven::platform::gtk
