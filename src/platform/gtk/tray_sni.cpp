/*
 * Publishes one tray icon on the session bus and keeps it registered with whichever watcher is
 * there. create() exports the object, asks for a bus name, watches for the watcher and then sets
 * the menu; registration follows from main-loop callbacks, once the name is owned, a watcher is
 * present and the menu object has answered or the tries have run out. Tooltip and image are stored
 * and announced by signal, and hosts read them through on_get_property. Clicks and menu choices
 * travel back through post_to_main_loop. Replies to the item's own calls reach it through self_,
 * which the destructor nulls.
 */
#include "platform/gtk/tray_sni.h"

#include <libdbusmenu-gtk/parser.h>
#include <unistd.h>

#include <atomic>

#include "base/logging.h"

namespace voxhaven::platform::gtk {
namespace {

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

// GDBus checks calls and property reads against this description, so names and types here must
// match the branches and variants in on_get_property and on_method_call.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Parsed on first use and kept for the life of the process, so every item shares one description.
GDBusInterfaceInfo* item_interface_info() {
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return node->interfaces[0];
}

std::atomic<int> next_item_number{1};

GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

}  // namespace

SniTrayIcon::SniTrayIcon(const TrayIconOptions& options)
    : id_(options.id),
      tooltip_(options.tooltip),
      image_(options.image),
      on_menu_event_(options.on_menu_event),
      on_icon_event_(options.on_icon_event) {
  // Menu events leave the emitting GtkMenu's stack first: the handler may replace it.
  activation_ = std::make_shared<MenuActivation>([handler = on_menu_event_](const std::string& id) {
    if (!handler) return;
    // The handler and id are captured by value, so the posted call does not need the item to be
    // alive.
    post_to_main_loop([handler, id] { handler(MenuEvent{id}); });
  });
}

std::expected<std::unique_ptr<SniTrayIcon>, std::string> SniTrayIcon::create(
    const TrayIconOptions& options) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return std::unexpected(std::string("session bus: ") + error->message);
  std::unique_ptr<SniTrayIcon> item(new SniTrayIcon(options));
  auto exported = item->export_on(bus);
  // A failed export destroys the half-built item; the destructor skips the ids and pointers that
  // are still zero.
  if (!exported) return std::unexpected(exported.error());
  // Comes after the export, which creates the menu server this call hands its root to.
  item->apply_menu(options.menu);
  return item;
}

std::expected<void, std::string> SniTrayIcon::export_on(GDBusConnection* bus) {
  static const GDBusInterfaceVTable vtable{on_method_call, on_get_property, nullptr, {}};
  g_autoptr(GError) error = nullptr;
  // Exported before the name is requested, so whoever sees the name finds the object already
  // there.
  object_id_ = g_dbus_connection_register_object(bus, kObjectPath, item_interface_info(), &vtable,
                                                 this, nullptr, &error);
  if (object_id_ == 0)
    return std::unexpected(std::string("export StatusNotifierItem: ") + error->message);
  bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
  menu_server_ = dbusmenu_server_new(kMenuPath);
  // The number tells apart several icons of one process: with pid 4242 the first two are
  // org.kde.StatusNotifierItem-4242-1 and org.kde.StatusNotifierItem-4242-2.
  bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" +
              std::to_string(next_item_number++);
  owner_id_ = g_bus_own_name_on_connection(bus_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                           on_name_acquired, nullptr, this, nullptr);
  watch_id_ = g_bus_watch_name_on_connection(bus_, "org.kde.StatusNotifierWatcher",
                                             G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                                             on_watcher_vanished, this, nullptr);
  return {};
}

SniTrayIcon::~SniTrayIcon() {
  *self_ = nullptr;
  // The timer holds a plain pointer to the item, unlike the pending calls, so it must not outlive
  // it.
  if (menu_check_timer_) g_source_remove(menu_check_timer_);
  if (watch_id_) g_bus_unwatch_name(watch_id_);
  if (owner_id_) g_bus_unown_name(owner_id_);
  if (object_id_) g_dbus_connection_unregister_object(bus_, object_id_);
  if (menu_server_) g_object_unref(menu_server_);
  if (bus_) g_object_unref(bus_);
}

void SniTrayIcon::apply_tooltip(const std::string& tooltip) {
  tooltip_ = tooltip;
  emit("NewToolTip");
}

void SniTrayIcon::apply_image(const TrayImage& image) {
  image_ = image;
  emit("NewIcon");
}

void SniTrayIcon::apply_menu(const Menu& menu) {
  GtkWidget* fresh = build_gtk_menu(menu, activation_);
  DbusmenuMenuitem* root = dbusmenu_gtk_parse_menu_structure(fresh);
  // The server moves to the new root before menu_.replace() lets go of the old widgets, so it does
  // not export items whose widgets are gone.
  dbusmenu_server_set_root(menu_server_, root);
  g_object_unref(root);  // the server holds its own reference
  // The parsed items mirror the GtkMenu's widgets; keep it alive while it is exported.
  menu_.replace(fresh);
}

GVariant* SniTrayIcon::pixmap_variant() const {
  GVariantBuilder pixmaps;
  g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
  // An image that fails the check yields an empty array, not an error.
  if (check_tray_image(image_)) {
    // ARGB32 in network byte order: A, R, G, B for every pixel.
    std::vector<std::uint8_t> argb(image_.rgba.size());
    // One pixel 10 20 30 FF in RGBA becomes FF 10 20 30. The bound i + 3 leaves out a trailing
    // partial pixel.
    for (std::size_t i = 0; i + 3 < image_.rgba.size(); i += 4) {
      argb[i] = image_.rgba[i + 3];
      argb[i + 1] = image_.rgba[i];
      argb[i + 2] = image_.rgba[i + 1];
      argb[i + 3] = image_.rgba[i + 2];
    }
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&pixmaps, "(ii@ay)", static_cast<gint32>(image_.width),
                          static_cast<gint32>(image_.height), bytes);
  }
  return g_variant_builder_end(&pixmaps);
}

// Builds the value on each read, so a host that reads again after NewIcon or NewToolTip gets the
// current state. Every property in kIntrospection has a branch here; a new one needs both.
GVariant* SniTrayIcon::on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                       const gchar* property, GError**, gpointer data) {
  auto* self = static_cast<SniTrayIcon*>(data);
  const std::string_view name = property;
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string(kItemId);
  if (name == "Title") return g_variant_new_string(kItemTitle);
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconPixmap") return self->pixmap_variant();
  if (name == "IconName" || name == "IconThemePath" || name == "OverlayIconName" ||
      name == "AttentionIconName") {
    return g_variant_new_string("");
  }
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return no_pixmaps();
  if (name == "ToolTip") {
    return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), self->tooltip_.c_str(), "");
  }
  // FALSE tells hosts that the item takes clicks itself, so a left click should call Activate
  // rather than open the menu.
  if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (name == "Menu") return g_variant_new_object_path(kMenuPath);
  return nullptr;
}

void SniTrayIcon::on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* method, GVariant* parameters,
                                 GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<SniTrayIcon*>(data);
  const std::string_view name = method;
  gint32 x = 0;
  gint32 y = 0;
  // Only these three carry two integers; Scroll has an integer and a string and falls through to
  // the empty reply.
  if (name == "Activate" || name == "SecondaryActivate" || name == "ContextMenu") {
    g_variant_get(parameters, "(ii)", &x, &y);
  }
  if (name == "Activate") {
    self->deliver_click(MouseButton::Left, x, y);
  } else if (name == "SecondaryActivate") {
    self->deliver_click(MouseButton::Middle, x, y);
  } else if (name == "ContextMenu") {
    // Hosts that do not read the Menu property ask the item to show it itself.
    self->deliver_click(MouseButton::Right, x, y);
    self->menu_.popup_at_pointer();
  }
  // Each call is answered once, here, without waiting for the program's handler, which has only
  // been posted.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// A host reports a finished click, not its press and release, so both are made up here with the
// same position: Activate at 100, 20 posts Left Down and then Left Up there.
void SniTrayIcon::deliver_click(MouseButton button, int x, int y) {
  if (!on_icon_event_) return;
  for (auto state : {MouseButtonState::Down, MouseButtonState::Up}) {
    TrayIconEvent event{id_, TrayIconEventKind::Click, button, state, x, y};
    post_to_main_loop([handler = on_icon_event_, event] { handler(event); });
  }
}

void SniTrayIcon::emit(const char* signal, GVariant* parameters) {
  if (!bus_) return;
  g_dbus_connection_emit_signal(bus_, nullptr, kObjectPath, kItemInterface, signal, parameters,
                                nullptr);
}

void SniTrayIcon::on_name_acquired(GDBusConnection*, const gchar*, gpointer data) {
  auto* self = static_cast<SniTrayIcon*>(data);
  self->name_acquired_ = true;
  self->register_with_watcher();
}

void SniTrayIcon::on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  auto* self = static_cast<SniTrayIcon*>(data);
  self->watcher_present_ = true;
  self->register_with_watcher();
}

// name_acquired_ and menu_exported_ keep their values, so once both are set the next watcher gets
// a registration at once.
void SniTrayIcon::on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  auto* self = static_cast<SniTrayIcon*>(data);
  self->watcher_present_ = false;
  self->registered_ = false;
}

// Called again whenever a watcher (re)appears, so a restarted panel finds the item.
void SniTrayIcon::register_with_watcher() {
  // The name and the watcher can turn up in either order; the later one gets past this line.
  if (!name_acquired_ || !watcher_present_) return;
  if (!menu_exported_) {
    check_menu_exported();
    return;
  }
  g_dbus_connection_call(
      bus_, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
      "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem",
      g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Frees the heap copy of self_ on each way out; that copy keeps the pointer cell alive
        // even when the item is gone.
        std::unique_ptr<std::shared_ptr<SniTrayIcon*>> self_ref(
            static_cast<std::shared_ptr<SniTrayIcon*>*>(data));
        SniTrayIcon* self = **self_ref;
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) reply =
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply) {
          // The watcher may have gone while the reply was on its way.
          if (self) self->registered_ = self->watcher_present_;
          return;
        }
        if (self) {
          logging::logger(logging::kTrayUi)
              ->warn("StatusNotifierItem registration failed: {}", error->message);
        }
      },
      new std::shared_ptr<SniTrayIcon*>(self_));
}

// Asks the item's own name for the menu's version, as a panel would read it; once that
// answers, registers. Tries every 20 ms for up to two seconds, then registers anyway.
void SniTrayIcon::check_menu_exported() {
  // One check runs at a time, though both the name and watcher callbacks may ask. If the watcher
  // vanishes during the wait, the timer's call stops in register_with_watcher() and the next
  // watcher resumes with the count kept.
  if (menu_check_pending_ || menu_check_timer_) return;
  menu_check_pending_ = true;
  // Asynchronous because the menu object is served by this same main loop; a blocking call would
  // keep it from answering.
  g_dbus_connection_call(
      bus_, bus_name_.c_str(), kMenuPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "com.canonical.dbusmenu", "Version"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<SniTrayIcon*>> self_ref(
            static_cast<std::shared_ptr<SniTrayIcon*>*>(data));
        g_autoptr(GVariant) reply =
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        SniTrayIcon* self = **self_ref;
        if (!self) return;
        self->menu_check_pending_ = false;
        constexpr int kMenuChecks = 100;
        // Any reply will do; the version itself is not read. The hundredth failure gives up after
        // 99 waits of 20 ms, 1.98 s plus the time the calls take.
        if (reply || ++self->menu_checks_ >= kMenuChecks) {
          self->menu_exported_ = true;
          self->register_with_watcher();
          return;
        }
        self->menu_check_timer_ = g_timeout_add(
            20,
            [](gpointer item) -> gboolean {
              auto* me = static_cast<SniTrayIcon*>(item);
              // Cleared before the call: check_menu_exported() returns at once while a timer id is
              // set, and the checks would stop.
              me->menu_check_timer_ = 0;
              me->register_with_watcher();
              return G_SOURCE_REMOVE;
            },
            self);
      },
      new std::shared_ptr<SniTrayIcon*>(self_));
}

}  // namespace voxhaven::platform::gtk
