#include "platform/gtk/tray_gtk.h"

#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <map>
#include <mutex>
#include <thread>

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
// thread cannot make GTK objects die there.
class GtkTrayIcon final : public TrayIcon {
 public:
  GtkTrayIcon(std::string id, std::weak_ptr<TrayIconBackend> backend, std::thread::id loop)
      : id_(std::move(id)), backend_(std::move(backend)), loop_thread_(loop) {}

  const std::string& id() const override { return id_; }

  std::expected<void, std::string> set_tooltip(std::string tooltip) override {
    return apply([tooltip = std::move(tooltip)](TrayIconBackend& b) { b.apply_tooltip(tooltip); });
  }

  std::expected<void, std::string> set_image(TrayImage image) override {
    if (auto ok = check_tray_image(image); !ok) return ok;
    return apply([image = std::move(image)](TrayIconBackend& b) { b.apply_image(image); });
  }

  std::expected<void, std::string> set_menu(Menu menu) override {
    return apply([menu = std::move(menu)](TrayIconBackend& b) { b.apply_menu(menu); });
  }

 private:
  template <class F>
  std::expected<void, std::string> apply(F&& change) {
    if (backend_.expired()) return std::unexpected("tray icon \"" + id_ + "\" no longer exists");
    if (std::this_thread::get_id() == loop_thread_) {
      if (auto backend = backend_.lock()) change(*backend);
      return {};
    }
    post_to_main_loop([weak = backend_, change = std::forward<F>(change)] {
      if (auto backend = weak.lock()) change(*backend);
    });
    return {};
  }

  std::string id_;
  std::weak_ptr<TrayIconBackend> backend_;
  std::thread::id loop_thread_;
};

class GtkTray final : public Tray {
 public:
  GtkTray() : loop_thread_(std::this_thread::get_id()) {}

  ~GtkTray() override {
    std::map<std::string, Entry> icons;
    {
      std::lock_guard lock(mutex_);
      icons.swap(icons_);
    }
    // The backends die here, on the thread that made the tray.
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
    auto backend = make_backend(options);
    if (!backend) return std::unexpected(backend.error());
    auto handle = std::make_shared<GtkTrayIcon>(options.id, *backend, loop_thread_);
    std::lock_guard lock(mutex_);
    icons_.emplace(options.id, Entry{std::move(*backend), handle});
    return handle;
  }

  std::shared_ptr<TrayIconBackend> backend(std::string_view id) {
    std::lock_guard lock(mutex_);
    const auto it = icons_.find(std::string(id));
    return it == icons_.end() ? nullptr : it->second.backend;
  }

  std::shared_ptr<TrayIcon> find_icon(std::string_view id) override {
    std::lock_guard lock(mutex_);
    const auto it = icons_.find(std::string(id));
    return it == icons_.end() ? nullptr : it->second.handle;
  }

  bool has_host() override { return status_notifier_host_present() || xembed_tray_present(); }

 private:
  struct Entry {
    std::shared_ptr<TrayIconBackend> backend;
    std::shared_ptr<TrayIcon> handle;
  };

  static std::expected<std::shared_ptr<TrayIconBackend>, std::string> make_backend(
      const TrayIconOptions& options) {
    auto log = logging::logger(logging::kTrayUi);
    if (status_notifier_host_present()) {
      auto sni = SniTrayIcon::create(options);
      if (sni) return std::shared_ptr<TrayIconBackend>(std::move(*sni));
      log->warn("StatusNotifierItem failed ({}); using the XEmbed tray", sni.error());
    }
    return std::shared_ptr<TrayIconBackend>(std::make_unique<StatusIconTrayIcon>(options));
  }

  std::thread::id loop_thread_;
  std::mutex mutex_;
  std::map<std::string, Entry> icons_;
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

bool xembed_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  const int screen = gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display));
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  // An XEmbed tray owns this selection for as long as it runs.
  return XGetSelectionOwner(xdisplay, XInternAtom(xdisplay, name.c_str(), False)) != 0;
}

bool status_notifier_host_present() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool present = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) &&
                       g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return present;
}

}  // namespace voxhaven::platform::gtk

namespace voxhaven::platform {

std::unique_ptr<Tray> make_tray() { return std::make_unique<gtk::GtkTray>(); }

}  // namespace voxhaven::platform
