/*
 * Shows a tray icon through GtkStatusIcon, for trays that embed an X window. The constructor sets
 * image, tooltip and menu before connecting the signals. Presses and releases become events posted
 * to the main loop and then pass on to GTK, which asks for the menu through its popup-menu signal.
 * The calls that show and hide the icon run under an X error trap.
 */
#include "platform/gtk/tray_status_icon.h"

#include <gdk/gdkx.h>

#include <string>

// GtkStatusIcon is deprecated in GTK 3 but remains the XEmbed tray client it ships.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace voxhaven::platform::gtk {
namespace {

GdkPixbuf* pixbuf_from(const TrayImage& image) {
  // g_bytes_new copies the pixels, so the pixbuf does not depend on the image staying alive. Rows
  // carry no padding: 22 pixels wide means 88 bytes a row. The caller checks the image first and
  // owns the result.
  g_autoptr(GBytes) bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  return gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
                                   static_cast<int>(image.width), static_cast<int>(image.height),
                                   static_cast<int>(image.width * 4));
}

// The tray may go away while it embeds us: the X errors of its vanished windows are no
// fault of ours, and an untrapped X error ends a GTK program. Ignores the errors of the
// requests made during its life.
class XErrorTrap {
 public:
  XErrorTrap() : display_(gdk_display_get_default()) {
    // display_ stays set only when a trap was pushed, so each pop has its push.
    if (display_ && GDK_IS_X11_DISPLAY(display_))
      gdk_x11_display_error_trap_push(display_);
    else
      display_ = nullptr;
  }
  ~XErrorTrap() {
    // Does not wait for the server: errors of the trapped requests that arrive later are dropped
    // too.
    if (display_) gdk_x11_display_error_trap_pop_ignored(display_);
  }
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;

 private:
  GdkDisplay* display_;
};

MouseButton button_of(guint number) {
  switch (number) {
    case 2: return MouseButton::Middle;
    case 3: return MouseButton::Right;
    default: return MouseButton::Left;
  }
}

}  // namespace

StatusIconTrayIcon::StatusIconTrayIcon(const TrayIconOptions& options)
    : id_(options.id), on_icon_event_(options.on_icon_event) {
  // Must exist before apply_menu(), which shares it with the items it builds.
  activation_ =
      std::make_shared<MenuActivation>([handler = options.on_menu_event](const std::string& id) {
        if (!handler) return;
        post_to_main_loop([handler, id] { handler(MenuEvent{id}); });
      });
  icon_ = gtk_status_icon_new();
  apply_image(options.image);
  apply_tooltip(options.tooltip);
  apply_menu(options.menu);
  g_signal_connect(icon_, "button-press-event", G_CALLBACK(on_button), this);
  g_signal_connect(icon_, "button-release-event", G_CALLBACK(on_button), this);
  g_signal_connect(icon_, "popup-menu", G_CALLBACK(on_popup_menu), this);
  XErrorTrap trap;
  gtk_status_icon_set_visible(icon_, TRUE);
}

StatusIconTrayIcon::~StatusIconTrayIcon() {
  // Comes first, so that nothing the icon emits from here on reaches a half-destroyed object.
  g_signal_handlers_disconnect_by_data(icon_, this);
  {
    XErrorTrap trap;
    gtk_status_icon_set_visible(icon_, FALSE);
    g_object_unref(icon_);
  }
}

void StatusIconTrayIcon::apply_tooltip(const std::string& tooltip) {
  gtk_status_icon_set_tooltip_text(icon_, tooltip.c_str());
}

void StatusIconTrayIcon::apply_image(const TrayImage& image) {
  // A rejected image leaves the icon showing the one before.
  if (!check_tray_image(image)) return;
  g_autoptr(GdkPixbuf) pixbuf = pixbuf_from(image);
  gtk_status_icon_set_from_pixbuf(icon_, pixbuf);
}

void StatusIconTrayIcon::apply_menu(const Menu& menu) {
  menu_.replace(build_gtk_menu(menu, activation_));
}

std::string StatusIconTrayIcon::tooltip() const {
  g_autofree gchar* text = gtk_status_icon_get_tooltip_text(icon_);
  return text ? text : "";
}

bool StatusIconTrayIcon::embedded() const { return gtk_status_icon_is_embedded(icon_); }

unsigned long StatusIconTrayIcon::x11_window() const {
  return embedded() ? gtk_status_icon_get_x11_window_id(icon_) : 0;
}

bool StatusIconTrayIcon::tray_manager_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  // Screen 0 gives _NET_SYSTEM_TRAY_S0; a running tray owns the selection of that name.
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(xdisplay));
  return XGetSelectionOwner(xdisplay, XInternAtom(xdisplay, name.c_str(), False)) != None;
}

gboolean StatusIconTrayIcon::on_button(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<StatusIconTrayIcon*>(data);
  if (!self->on_icon_event_) return FALSE;
  // GDK reports a double click on top of the plain presses, so the handler gets Click Down, Click
  // Up, Click Down, DoubleClick Down and Click Up.
  TrayIconEvent out{
      self->id_,
      event->type == GDK_2BUTTON_PRESS ? TrayIconEventKind::DoubleClick : TrayIconEventKind::Click,
      button_of(event->button),
      event->type == GDK_BUTTON_RELEASE ? MouseButtonState::Up : MouseButtonState::Down,
      static_cast<int>(event->x_root),
      static_cast<int>(event->y_root)};
  // The third plain press has already been delivered as a Click, so this extra event is dropped.
  if (event->type == GDK_3BUTTON_PRESS) return FALSE;
  post_to_main_loop([handler = self->on_icon_event_, out] { handler(out); });
  return FALSE;  // let GtkStatusIcon go on to "activate" and "popup-menu"
}

void StatusIconTrayIcon::on_popup_menu(GtkStatusIcon*, guint, guint, gpointer data) {
  static_cast<StatusIconTrayIcon*>(data)->menu_.popup_at_pointer();
}

}  // namespace voxhaven::platform::gtk

G_GNUC_END_IGNORE_DEPRECATIONS
