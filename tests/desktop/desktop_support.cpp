/*
 * Keeps two main contexts turning: the test thread pumps the default one, where GTK and the
 * program's objects get their events, and PanelHost runs another on its own thread with its own
 * bus connection. Work for the panel is queued with post(), and run() pumps the default context
 * while it waits, so a blocking call from the panel can be answered by this same process. The
 * lists filled by the panel's callbacks are read from the test thread and therefore guarded by a
 * mutex. The other helpers start programs and turn dbusmenu replies into text or ids.
 */
#include "desktop_support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

// Xlib's macros (None, Bool, Status) clash with gtest's names: include it last.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace voxhaven::desktop_test {
namespace {

// GDBus checks incoming calls against this description before on_watcher_call or
// on_watcher_property sees them, so the two callbacks need to handle only what is declared here.
constexpr const char* kWatcherXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)xml";

// Returning G_SOURCE_REMOVE makes the queued function run once. GLib then frees it through
// delete_function, which also covers a function that is dropped without having run.
gboolean run_function(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_function(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Writes one line per entry and then its children one level deeper, so the text follows menu
// order. A checked but disabled entry at depth 1 becomes two spaces, then [x] (off) "Name".
void describe_children(GVariant* children, int depth, std::string& out) {
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // Each child is a variant wrapped in another variant, so it takes two steps to reach the id,
    // properties and children. Both steps and both "@" formats below give references that must be
    // released.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* node = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* grandchildren = nullptr;
    g_variant_get(node, "(i@a{sv}@av)", &id, &props, &grandchildren);
    // These values stand when a property is absent, because g_variant_lookup then leaves the
    // variable alone. An entry that does not mention "enabled" therefore counts as enabled.
    const char* label = "";
    const char* type = "";
    const char* toggle_type = "";
    const char* children_display = "";
    gboolean enabled = TRUE;
    gint32 toggle_state = 0;
    g_variant_lookup(props, "label", "&s", &label);
    g_variant_lookup(props, "type", "&s", &type);
    g_variant_lookup(props, "toggle-type", "&s", &toggle_type);
    g_variant_lookup(props, "children-display", "&s", &children_display);
    g_variant_lookup(props, "enabled", "b", &enabled);
    g_variant_lookup(props, "toggle-state", "i", &toggle_state);
    out += std::string(static_cast<std::size_t>(depth) * 2, ' ');
    if (std::string_view(type) == "separator") {
      out += "---\n";
    } else {
      // Any state other than 1, including an undetermined one, is shown as unchecked.
      if (std::string_view(toggle_type) == "checkmark") out += toggle_state == 1 ? "[x] " : "[ ] ";
      if (!enabled) out += "(off) ";
      if (std::string_view(children_display) == "submenu") out += "> ";
      out += "\"" + std::string(label) + "\"\n";
    }
    describe_children(grandchildren, depth + 1, out);
    // Released only now, because label and the other texts point into props.
    g_variant_unref(props);
    g_variant_unref(grandchildren);
    g_variant_unref(node);
    g_variant_unref(boxed);
  }
}

// Depth first, with an entry compared before its children, so a submenu's title wins over an equal
// label inside it. The result -1 means not found, which is why ids from 0 up count as found.
int find_in_children(GVariant* children, const std::string& wanted) {
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* node = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* grandchildren = nullptr;
    g_variant_get(node, "(i@a{sv}@av)", &id, &props, &grandchildren);
    const char* label = "";
    g_variant_lookup(props, "label", "&s", &label);
    // The comparison reads label, which lies inside props, so it has to come before the releases
    // below.
    int found = wanted == label ? id : find_in_children(grandchildren, wanted);
    g_variant_unref(props);
    g_variant_unref(grandchildren);
    g_variant_unref(node);
    g_variant_unref(boxed);
    if (found >= 0) return found;
  }
  return -1;
}

// The reply holds a revision and the root node, whose third member, index 2, is the list of
// children. The returned list keeps its own reference, so the root can be released here; the
// caller releases the list.
GVariant* layout_children(GVariant* layout_reply) {
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(layout_reply, "(u@(ia{sv}av))", &revision, &root);
  GVariant* children = g_variant_get_child_value(root, 2);
  g_variant_unref(root);
  return children;
}

}  // namespace

// The condition is tested before the clock, so one that already holds succeeds without pumping.
// The time is checked only between iterations, so a slow callback can run past the limit.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // Does not block, because the condition may be changed by another thread without waking this
    // context. The short sleep keeps an idle wait from using a whole processor.
    if (!g_main_context_iteration(nullptr, FALSE)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return true;
}

void pump_for(std::chrono::milliseconds duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  // The condition ends the wait and the doubled limit only has to lie beyond it: 300 ms ends just
  // after 300, well before 600.
  pump_until([&] { return std::chrono::steady_clock::now() > end; }, duration * 2);
}

// Blocks this thread without turning the main loop, so events caused by the program are handled
// only when the caller pumps afterwards.
int run_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // The list must end with a null pointer. The other pointers lead into the caller's strings,
  // which outlive the call.
  args.push_back(nullptr);
  gint status = -1;
  GError* error = nullptr;
  if (!g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                    nullptr, &status, &error)) {
    ADD_FAILURE() << "cannot run " << argv[0] << ": " << error->message;
    g_error_free(error);
    return -1;
  }
  // A failure returns the raw wait status, so on Linux a program that exits with 1 gives 256. The
  // caller should only compare with 0; -1 means it could not be started.
  return g_spawn_check_wait_status(status, nullptr) ? 0 : status;
}

Trayer::Trayer() {
  const char* argv[] = {"trayer",  "--edge",   "top", "--align",       "right", "--widthtype",
                        "request", "--height", "32",  "--SetDockType", "false", nullptr};
  GError* error = nullptr;
  // Without DO_NOT_REAP_CHILD the process would not be left for the destructor to wait for. The
  // constructor does not wait for the tray to appear; owns_tray_selection() tells when one has.
  if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr,
                     static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                     nullptr, nullptr, &pid_, &error)) {
    ADD_FAILURE() << "cannot start trayer: " << error->message;
    g_error_free(error);
  }
}

Trayer::~Trayer() {
  // The pid is still 0 if the start failed, and kill with pid 0 would signal the test's own
  // process group.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  g_spawn_close_pid(pid_);
}

bool Trayer::owns_tray_selection() {
  Display* display = gdk_x11_get_default_xdisplay();
  // Each screen has its own selection, for instance _NET_SYSTEM_TRAY_S0 for screen 0.
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
  return XGetSelectionOwner(display, XInternAtom(display, name.c_str(), False)) != None;
}

PanelHost::PanelHost(bool with_watcher, bool with_host) : host_registered_(with_host) {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  std::promise<void> ready;
  auto started = ready.get_future();
  // The thread gets a reference to a promise on this stack frame, so the constructor must not
  // return before it is fulfilled. The wait also guarantees that connection_ is set before run()
  // uses it.
  thread_ = std::thread([this, with_watcher, &ready] { thread_main(with_watcher, ready); });
  started.wait();
}

PanelHost::~PanelHost() {
  // Queued instead of called directly, so that it takes effect even if the thread has not yet
  // entered its loop; a quit before g_main_loop_run would be lost.
  post([this] { g_main_loop_quit(loop_); });
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void PanelHost::thread_main(bool with_watcher, std::promise<void>& ready) {
  // Signal and method callbacks go to the context that is the thread's default when they are
  // registered, so this has to come before the subscription and the object below.
  g_main_context_push_thread_default(context_);
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  // A private connection, not the process-wide one from g_bus_get, so the panel is a separate
  // client with its own name on the bus.
  connection_ = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  g_assert_no_error(error);
  guint object = 0;
  // No sender, signal name or path is given, so signals of this interface from any item are
  // recorded.
  guint subscription = g_dbus_connection_signal_subscribe(
      connection_, nullptr, "org.kde.StatusNotifierItem", nullptr, nullptr, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_item_signal, this, nullptr);
  if (with_watcher) {
    // Both are static because they are shared by later hosts and must outlive the registration
    // that uses them.
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable{on_watcher_call, on_watcher_property, nullptr, {}};
    // The object is exported before the name is requested, so a client that sees the name appear
    // can call it at once.
    object = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher",
                                               node->interfaces[0], &vtable, this, nullptr, &error);
    g_assert_no_error(error);
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    g_assert_no_error(error);
    g_variant_unref(reply);
  }
  // The constructor may return from here on and take the promise with it, so ready must not be
  // used below this line.
  ready.set_value();
  g_main_loop_run(loop_);
  g_dbus_connection_signal_unsubscribe(connection_, subscription);
  if (object) g_dbus_connection_unregister_object(connection_, object);
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
  g_main_context_pop_thread_default(context_);
}

void PanelHost::post(std::function<void()> fn) {
  GSource* source = g_idle_source_new();
  g_source_set_callback(source, run_function, new std::function<void()>(std::move(fn)),
                        delete_function);
  g_source_attach(source, context_);
  // The context holds its own reference after the attach, so this one is given up.
  g_source_unref(source);
}

void PanelHost::register_host() {
  run([this](GDBusConnection* connection) {
    {
      std::lock_guard lock(mutex_);
      // Set before the signal goes out, so an item that reads the property on hearing the signal
      // gets true.
      host_registered_ = true;
    }
    g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher",
                                  "org.kde.StatusNotifierWatcher", "StatusNotifierHostRegistered",
                                  nullptr, nullptr);
    return 0;
  });
}

bool PanelHost::host_registered() const {
  std::lock_guard lock(mutex_);
  return host_registered_;
}

std::vector<std::string> PanelHost::registered_items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

int PanelHost::signal_count(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(std::count(signals_.begin(), signals_.end(), name));
}

void PanelHost::on_watcher_call(GDBusConnection* connection, const gchar*, const gchar*,
                                const gchar*, const gchar* method, GVariant* parameters,
                                GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<PanelHost*>(data);
  if (std::string_view(method) == "RegisterStatusNotifierItem") {
    const char* service = "";
    g_variant_get(parameters, "(&s)", &service);
    {
      std::lock_guard lock(self->mutex_);
      // Stored before the signal below is sent. A service that registers twice is listed twice.
      self->items_.emplace_back(service);
    }
    g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher",
                                  "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", service), nullptr);
  }
  // Every call gets an empty reply, so a host's registration is accepted here without being
  // recorded.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* PanelHost::on_watcher_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                         const gchar* property, GError**, gpointer data) {
  auto* self = static_cast<PanelHost*>(data);
  const std::string_view name = property;
  if (name == "IsStatusNotifierHostRegistered")
    return g_variant_new_boolean(self->host_registered());
  if (name == "ProtocolVersion") return g_variant_new_int32(0);
  // The one declared property left is the list of items. The mutex is taken inside
  // registered_items(), so it must not be held here.
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  for (const auto& item : self->registered_items())
    g_variant_builder_add(&items, "s", item.c_str());
  return g_variant_builder_end(&items);
}

void PanelHost::on_item_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* signal, GVariant*, gpointer data) {
  auto* self = static_cast<PanelHost*>(data);
  std::lock_guard lock(self->mutex_);
  self->signals_.emplace_back(signal);
}

// Unwraps the variant that Get returns. The caller owns the value; null means the call failed and
// the failure is already recorded.
GVariant* PanelHost::property(const std::string& service, const std::string& path,
                              const std::string& interface, const std::string& name) {
  GVariant* reply = call(service, path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", interface.c_str(), name.c_str()));
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

GVariant* PanelHost::call(const std::string& service, const std::string& path,
                          const std::string& interface, const std::string& method, GVariant* args) {
  GError* error = nullptr;
  // Must run on the panel's thread: on the test thread it would block the loop that has to answer.
  // The 5 second limit is shorter than the 20 seconds run() waits, so a dead service shows up as
  // this call's error.
  GVariant* reply = g_dbus_connection_call_sync(connection_, service.c_str(), path.c_str(),
                                                interface.c_str(), method.c_str(), args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!reply) {
    ADD_FAILURE() << method << " on " << service << path << ": " << error->message;
    g_error_free(error);
  }
  return reply;
}

std::string describe_layout(GVariant* layout_reply) {
  std::string out;
  GVariant* children = layout_children(layout_reply);
  describe_children(children, 0, out);
  g_variant_unref(children);
  return out;
}

int find_menu_id(GVariant* layout_reply, const std::string& label) {
  GVariant* children = layout_children(layout_reply);
  const int id = find_in_children(children, label);
  g_variant_unref(children);
  return id;
}

}  // namespace voxhaven::desktop_test
