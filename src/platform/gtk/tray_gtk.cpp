#include "platform/gtk/tray_gtk.h"

#include <gdk/gdkx.h>
#include <gio/gio.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/logging.h"
#include "platform/gtk/tray_sni.h"
#include "platform/gtk/tray_status_icon.h"

namespace voxhaven::platform::gtk {
namespace {

gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// The program's handle to an icon: applies at once on the event-loop thread, queues
// onto it from any other thread. It never owns the backend, so a handle kept by another
// thread cannot make GTK objects die there. Of each kind of change the one set last
// wins: a change queued by another thread never undoes a later one made directly.
class GtkTrayIcon final : public TrayIcon {
 public:
  GtkTrayIcon(std::string id, std::weak_ptr<TrayIconBackend> backend, std::thread::id loop)
      : id_(std::move(id)), backend_(std::move(backend)), loop_thread_(loop) {}

  const std::string& id() const override { return id_; }

  std::expected<void, std::string> set_tooltip(std::string tooltip) override {
    return apply(kTooltip,
                 [tooltip = std::move(tooltip)](TrayIconBackend& b) { b.apply_tooltip(tooltip); });
  }

  std::expected<void, std::string> set_image(TrayImage image) override {
    if (auto ok = check_tray_image(image); !ok) return ok;
    return apply(kImage, [image = std::move(image)](TrayIconBackend& b) { b.apply_image(image); });
  }

  std::expected<void, std::string> set_menu(Menu menu) override {
    return apply(kMenu, [menu = std::move(menu)](TrayIconBackend& b) { b.apply_menu(menu); });
  }

 private:
  enum Kind : std::size_t { kTooltip, kImage, kMenu, kKinds };

  // Per kind: the number of the newest change asked for and of the one applied.
  struct Order {
    std::mutex mutex;
    std::uint64_t asked[kKinds] = {};
    std::uint64_t applied[kKinds] = {};
  };

  template <class F>
  std::expected<void, std::string> apply(Kind kind, F&& change) {
    if (backend_.expired()) return std::unexpected("tray icon \"" + id_ + "\" no longer exists");
    std::uint64_t number = 0;
    {
      std::lock_guard lock(order_->mutex);
      number = ++order_->asked[kind];
    }
    auto run = [weak = backend_, order = order_, kind, number,
                change = std::forward<F>(change)]() mutable {
      {
        std::lock_guard lock(order->mutex);
        if (number < order->applied[kind]) return;
        order->applied[kind] = number;
      }
      if (auto backend = weak.lock()) change(*backend);
    };
    if (std::this_thread::get_id() == loop_thread_) {
      run();
    } else {
      post_to_main_loop(std::move(run));
    }
    return {};
  }

  std::string id_;
  std::weak_ptr<TrayIconBackend> backend_;
  std::thread::id loop_thread_;
  std::shared_ptr<Order> order_ = std::make_shared<Order>();
};

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// One icon as the program made it: what it shows, kept so that it can be shown again
// on another kind of tray, and the native icon that shows it now. Lives on the
// event-loop thread.
class TrayIconSlot final : public TrayIconBackend {
 public:
  explicit TrayIconSlot(TrayIconOptions options) : options_(std::move(options)) {}

  void apply_tooltip(const std::string& tooltip) override {
    options_.tooltip = tooltip;
    native_->apply_tooltip(tooltip);
  }
  void apply_image(const TrayImage& image) override {
    options_.image = image;
    native_->apply_image(image);
  }
  void apply_menu(const Menu& menu) override {
    options_.menu = menu;
    native_->apply_menu(menu);
  }

  // A StatusNotifierItem in place of the current icon; the current one stays on error.
  std::expected<void, std::string> show_on_sni() {
    auto sni = SniTrayIcon::create(options_);
    if (!sni) return std::unexpected(sni.error());
    native_ = std::move(*sni);
    on_sni_ = true;
    return {};
  }

  void show_on_xembed() {
    native_ = std::make_shared<StatusIconTrayIcon>(options_);
    on_sni_ = false;
  }

  bool on_sni() const { return on_sni_; }
  const std::string& id() const { return options_.id; }
  const std::shared_ptr<TrayIconBackend>& native() const { return native_; }

 private:
  TrayIconOptions options_;
  std::shared_ptr<TrayIconBackend> native_;
  bool on_sni_ = false;
};

class GtkTray final : public Tray {
 public:
  GtkTray() : loop_thread_(std::this_thread::get_id()) {
    follow_status_notifier_watcher();
    follow_xembed_tray_manager();
  }

  ~GtkTray() override {
    *self_ = nullptr;
    if (root_) gdk_window_remove_filter(root_, on_root_event, this);
    for (auto& waiter : waiters_) g_source_remove(waiter.timer);
    if (poll_timer_) g_source_remove(poll_timer_);
    if (watch_id_) g_bus_unwatch_name(watch_id_);
    if (host_signal_) g_dbus_connection_signal_unsubscribe(bus_, host_signal_);
    if (bus_) g_object_unref(bus_);
    std::map<std::string, Entry> icons;
    {
      std::lock_guard lock(mutex_);
      icons.swap(icons_);
    }
    // The native icons die here, on the thread that made the tray.
  }

  std::expected<std::shared_ptr<TrayIcon>, std::string> create_icon(
      TrayIconOptions options) override {
    if (auto ok = check_tray_image(options.image); !ok) return std::unexpected(ok.error());
    {
      std::lock_guard lock(mutex_);
      if (icons_.contains(options.id)) {
        return std::unexpected("tray icon \"" + options.id + "\" already exists");
      }
    }
    auto slot = std::make_shared<TrayIconSlot>(options);
    if (!status_notifier_host_present()) {
      slot->show_on_xembed();
    } else if (auto shown = slot->show_on_sni(); !shown) {
      logging::logger(logging::kTrayUi)
          ->warn("StatusNotifierItem failed ({}); using the XEmbed tray", shown.error());
      slot->show_on_xembed();
    }
    auto handle = std::make_shared<GtkTrayIcon>(options.id, slot, loop_thread_);
    std::lock_guard lock(mutex_);
    icons_.emplace(options.id, Entry{std::move(slot), handle});
    return handle;
  }

  std::shared_ptr<TrayIconBackend> backend(std::string_view id) {
    std::lock_guard lock(mutex_);
    const auto it = icons_.find(std::string(id));
    return it == icons_.end() ? nullptr : it->second.slot->native();
  }

  std::shared_ptr<TrayIcon> find_icon(std::string_view id) override {
    std::lock_guard lock(mutex_);
    const auto it = icons_.find(std::string(id));
    return it == icons_.end() ? nullptr : it->second.handle;
  }

  bool has_host() override { return host_kind() != TrayHost::Absent; }

  TrayHost host_kind() override {
    if (status_notifier_host_present()) return TrayHost::StatusNotifier;
    if (StatusIconTrayIcon::tray_manager_present()) return TrayHost::XEmbed;
    return TrayHost::Absent;
  }

  void when_host(std::chrono::milliseconds grace, std::function<void(bool)> done) override {
    if (has_host()) {
      done(true);
      return;
    }
    // Looked at again on every sign of a tray and, as a safety net for signs that never
    // come, every kHostPoll; the grace's end answers false.
    const std::uint64_t serial = ++waiter_serial_;
    const guint timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(std::max<std::int64_t>(grace.count(), 0)),
        [](gpointer data) -> gboolean {
          const auto* key = static_cast<WaiterKey*>(data);
          key->self->grace_ended(key->serial);
          return G_SOURCE_REMOVE;
        },
        new WaiterKey{this, serial}, [](gpointer data) { delete static_cast<WaiterKey*>(data); });
    waiters_.push_back(Waiter{std::move(done), timer, serial});
    if (!poll_timer_) {
      poll_timer_ = g_timeout_add(
          kHostPoll,
          [](gpointer data) -> gboolean {
            auto* self = static_cast<GtkTray*>(data);
            self->check_waiters();
            if (!self->waiters_.empty()) return G_SOURCE_CONTINUE;
            self->poll_timer_ = 0;
            return G_SOURCE_REMOVE;
          },
          this);
    }
  }

 private:
  struct Entry {
    std::shared_ptr<TrayIconSlot> slot;
    std::shared_ptr<TrayIcon> handle;
  };

  struct Waiter {
    std::function<void(bool)> done;
    guint timer = 0;
    std::uint64_t serial = 0;
  };
  struct WaiterKey {
    GtkTray* self;
    std::uint64_t serial;
  };

  static constexpr guint kHostPoll = 250;  // ms

  // A tray has come: every waiter hears true.
  void check_waiters() {
    if (waiters_.empty() || !has_host()) return;
    answer_waiters(true);
  }

  void grace_ended(std::uint64_t serial) {
    const auto it = std::ranges::find(waiters_, serial, &Waiter::serial);
    if (it == waiters_.end()) return;
    Waiter ended = std::move(*it);
    waiters_.erase(it);  // its timer is the one that just ran
    const bool present = has_host();
    if (present) answer_waiters(true);
    ended.done(present);
  }

  void answer_waiters(bool present) {
    std::vector<Waiter> waiting;
    waiting.swap(waiters_);
    for (auto& waiter : waiting) g_source_remove(waiter.timer);
    for (auto& waiter : waiting) waiter.done(present);
  }

  // An XEmbed system tray announces itself with a MANAGER client message on the root
  // window when it takes the tray selection. Icons left on a StatusNotifier item whose
  // host has gone move to it; anyone waiting for a tray hears of it.
  void follow_xembed_tray_manager() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return;
    Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
    manager_atom_ = XInternAtom(xdisplay, "MANAGER", False);
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(xdisplay));
    selection_atom_ = XInternAtom(xdisplay, selection.c_str(), False);
    root_ = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
    gdk_window_set_events(
        root_, static_cast<GdkEventMask>(gdk_window_get_events(root_) | GDK_STRUCTURE_MASK));
    gdk_window_add_filter(root_, on_root_event, this);
  }

  static GdkFilterReturn on_root_event(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkTray*>(data);
    const auto* event = static_cast<XEvent*>(native);
    if (event->type == ClientMessage && event->xclient.message_type == self->manager_atom_ &&
        static_cast<Atom>(event->xclient.data.l[1]) == self->selection_atom_) {
      // Handled after this event, once the new tray is fully in place.
      post_to_main_loop([weak = std::weak_ptr<GtkTray*>(self->self_)] {
        if (auto alive = weak.lock(); alive && *alive) (*alive)->xembed_tray_arrived();
      });
    }
    return GDK_FILTER_CONTINUE;
  }

  void xembed_tray_arrived() {
    logging::logger(logging::kTrayUi)->info("An XEmbed system tray appeared");
    if (!status_notifier_host_present()) move_to_xembed();
    check_waiters();
  }

  // A panel may start after the program (as at login) or restart: follow its
  // StatusNotifierWatcher on the bus. When a watcher with a host appears, the icons move
  // to it; when it goes and an XEmbed tray is there, they move back.
  void follow_status_notifier_watcher() {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus_) return;
    watch_id_ =
        g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       on_watcher_appeared, on_watcher_vanished, this, nullptr);
    host_signal_ = g_dbus_connection_signal_subscribe(
        bus_, kWatcherName, kWatcherName, "StatusNotifierHostRegistered", kWatcherPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_host_registered, this, nullptr);
  }

  static void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar*, gpointer data) {
    // A watcher may come up before any host has registered with it: ask, and move
    // only for a host (otherwise the host's later signal moves the icons).
    g_dbus_connection_call(
        bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer ref) {
          std::unique_ptr<std::shared_ptr<GtkTray*>> self_ref(
              static_cast<std::shared_ptr<GtkTray*>*>(ref));
          g_autoptr(GVariant) reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          if (!reply) return;
          g_autoptr(GVariant) value = nullptr;
          g_variant_get(reply, "(v)", &value);
          const bool host =
              g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
          if (GtkTray* self = **self_ref; self && host) {
            self->move_to_status_notifier();
            self->check_waiters();
          }
        },
        new std::shared_ptr<GtkTray*>(static_cast<GtkTray*>(data)->self_));
  }

  static void on_host_registered(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar*, GVariant*, gpointer data) {
    auto* self = static_cast<GtkTray*>(data);
    self->move_to_status_notifier();
    self->check_waiters();
  }

  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    // Without any tray the item stays on the bus, ready for a watcher that comes back.
    if (StatusIconTrayIcon::tray_manager_present()) static_cast<GtkTray*>(data)->move_to_xembed();
  }

  std::vector<std::shared_ptr<TrayIconSlot>> slots() {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<TrayIconSlot>> out;
    for (const auto& [id, entry] : icons_) out.push_back(entry.slot);
    return out;
  }

  void move_to_status_notifier() {
    auto log = logging::logger(logging::kTrayUi);
    for (const auto& slot : slots()) {
      if (slot->on_sni()) continue;
      if (auto shown = slot->show_on_sni(); !shown) {
        log->warn("StatusNotifierItem failed ({}); the icon stays in the XEmbed tray",
                  shown.error());
      } else {
        log->info("tray icon \"{}\" moved to the StatusNotifier host", slot->id());
      }
    }
  }

  void move_to_xembed() {
    auto log = logging::logger(logging::kTrayUi);
    for (const auto& slot : slots()) {
      if (!slot->on_sni()) continue;
      slot->show_on_xembed();
      log->info("StatusNotifier host gone; tray icon \"{}\" moved to the XEmbed tray", slot->id());
    }
  }

  std::thread::id loop_thread_;
  std::mutex mutex_;
  std::map<std::string, Entry> icons_;
  std::vector<Waiter> waiters_;  // event-loop thread only
  std::uint64_t waiter_serial_ = 0;
  guint poll_timer_ = 0;
  GdkWindow* root_ = nullptr;
  Atom manager_atom_ = None;
  Atom selection_atom_ = None;
  GDBusConnection* bus_ = nullptr;
  guint watch_id_ = 0;
  guint host_signal_ = 0;
  // Points at the tray while it lives, for replies that arrive after it has gone.
  std::shared_ptr<GtkTray*> self_ = std::make_shared<GtkTray*>(this);
};

}  // namespace

void post_to_main_loop(std::function<void()> fn) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_posted, new std::function<void()>(std::move(fn)),
                        delete_posted);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

std::shared_ptr<TrayIconBackend> find_backend(Tray& tray, std::string_view id) {
  auto* gtk_tray = dynamic_cast<GtkTray*>(&tray);
  return gtk_tray ? gtk_tray->backend(id) : nullptr;
}

bool status_notifier_host_present() {
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr);
  if (!reply) return false;
  g_autoptr(GVariant) value = nullptr;
  g_variant_get(reply, "(v)", &value);
  return g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
}

}  // namespace voxhaven::platform::gtk

namespace voxhaven::platform {

std::unique_ptr<Tray> make_tray() { return std::make_unique<gtk::GtkTray>(); }

}  // namespace voxhaven::platform
