/*
 * Builds a GtkMenu tree from a menu value and controls when a shown menu may be freed.
 * build_gtk_menu recurses through the entries, and each clickable item carries its id and a share
 * of the one callback. PopupMenu holds the menu to show next plus at most one retired menu that
 * was open when it was replaced; that one is normally released from an idle callback after it
 * hides.
 */
#include "platform/gtk/tray_menu_gtk.h"

#include <type_traits>

namespace voxhaven::platform::gtk {
namespace {

struct Activation {
  std::string id;
  std::shared_ptr<MenuActivation> callback;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* activation = static_cast<Activation*>(data);
  (*activation->callback)(activation->id);
}

// GLib runs this when the handler goes away with its item, so each Activation is freed exactly
// once.
void free_activation(gpointer data, GClosure*) { delete static_cast<Activation*>(data); }

void connect_activation(GtkWidget* item, const std::string& id,
                        const std::shared_ptr<MenuActivation>& callback) {
  g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activate),
                        new Activation{id, callback}, free_activation, GConnectFlags{});
}

void fill_menu(GtkWidget* shell, const std::vector<MenuEntry>& entries,
               const std::shared_ptr<MenuActivation>& callback);

GtkWidget* make_item(const MenuEntry& entry, const std::shared_ptr<MenuActivation>& callback) {
  return std::visit(
      [&](const auto& e) -> GtkWidget* {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Separator>) {
          return gtk_separator_menu_item_new();
        } else if constexpr (std::is_same_v<T, CheckItem>) {
          GtkWidget* item = gtk_check_menu_item_new_with_label(e.text.c_str());
          // Set before the handler is connected: a change of state emits "activate", so a checked
          // entry would otherwise report a choice while the menu is being built.
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), e.checked);
          gtk_widget_set_sensitive(item, e.enabled);
          connect_activation(item, e.id, callback);
          return item;
        } else if constexpr (std::is_same_v<T, Submenu>) {
          GtkWidget* item = gtk_menu_item_new_with_label(e.text.c_str());
          GtkWidget* submenu = gtk_menu_new();
          fill_menu(submenu, e.entries, callback);
          gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), submenu);
          gtk_widget_set_sensitive(item, e.enabled);
          return item;
        } else {
          GtkWidget* item = gtk_menu_item_new_with_label(e.text.c_str());
          gtk_widget_set_sensitive(item, e.enabled);
          connect_activation(item, e.id, callback);
          return item;
        }
      },
      entry);
}

void fill_menu(GtkWidget* shell, const std::vector<MenuEntry>& entries,
               const std::shared_ptr<MenuActivation>& callback) {
  for (const auto& entry : entries) {
    GtkWidget* item = make_item(entry, callback);
    gtk_widget_show(item);
    gtk_menu_shell_append(GTK_MENU_SHELL(shell), item);
  }
}

}  // namespace

GtkWidget* build_gtk_menu(const Menu& menu, std::shared_ptr<MenuActivation> on_activate) {
  GtkWidget* root = gtk_menu_new();
  g_object_ref_sink(root);
  fill_menu(root, menu.entries, on_activate);
  return root;
}

void release_gtk_menu(GtkWidget* menu) {
  if (!menu) return;
  gtk_widget_destroy(menu);
  g_object_unref(menu);
}

PopupMenu::~PopupMenu() {
  drop_retired();
  release_gtk_menu(menu_);
}

void PopupMenu::replace(GtkWidget* fresh) {
  // With A open, replace(B) retires A; a following replace(C) finds B closed and frees it at once,
  // while A stays open. Only if the current menu is itself open does an older retired one have to
  // go.
  if (menu_ && gtk_widget_get_visible(menu_)) {
    drop_retired();
    retired_ = menu_;
    g_signal_connect(retired_, "hide", G_CALLBACK(on_retired_hidden), this);
  } else {
    release_gtk_menu(menu_);
  }
  menu_ = fresh;
}

void PopupMenu::popup_at_pointer() const {
  if (menu_) gtk_menu_popup_at_pointer(GTK_MENU(menu_), nullptr);
}

// A menu hides before the entry chosen in it is activated: it is released later.
void PopupMenu::on_retired_hidden(GtkWidget*, gpointer data) {
  auto* self = static_cast<PopupMenu*>(data);
  if (!self->release_source_) self->release_source_ = g_idle_add(release_retired, self);
}

gboolean PopupMenu::release_retired(gpointer data) {
  auto* self = static_cast<PopupMenu*>(data);
  // Cleared first so drop_retired() does not remove the source that is running now; the return
  // value ends it.
  self->release_source_ = 0;
  self->drop_retired();
  return G_SOURCE_REMOVE;
}

void PopupMenu::drop_retired() {
  if (release_source_) g_source_remove(release_source_);
  release_source_ = 0;
  if (!retired_) return;
  // Destroying a visible menu hides it, and a handler still connected would queue an idle call on
  // an object that may be going away.
  g_signal_handlers_disconnect_by_data(retired_, this);
  release_gtk_menu(retired_);
  retired_ = nullptr;
}

}  // namespace voxhaven::platform::gtk
