#pragma once
// What the desktop tests share: pumping the GTK main loop until something happens, and
// a second bus client on its own thread that plays the panel (a StatusNotifierWatcher
// and host) and reads the item the way a panel does.

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace voxhaven::desktop_test {

// Runs the default main context until done() holds or the time is up; returns done().
bool pump_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

// Runs the default main context for a while (to see that nothing arrives).
void pump_for(std::chrono::milliseconds duration);

// Runs a program to its end; its exit status (0 on success).
int run_program(const std::vector<std::string>& argv);

// trayer, the XEmbed system tray, on the test's display; stopped by its pid.
class Trayer {
 public:
  Trayer();
  ~Trayer();
  Trayer(const Trayer&) = delete;
  Trayer& operator=(const Trayer&) = delete;
  // Whether a system tray owns the screen's tray selection (trayer or another).
  static bool owns_tray_selection();

 private:
  GPid pid_ = 0;
};

class PanelHost {
 public:
  // with_watcher: also own org.kde.StatusNotifierWatcher. with_host: the watcher
  // reports a registered host from the start (otherwise from register_host()).
  explicit PanelHost(bool with_watcher = true, bool with_host = true);
  ~PanelHost();
  PanelHost(const PanelHost&) = delete;
  PanelHost& operator=(const PanelHost&) = delete;

  // Runs fn(connection) on the host's thread while this thread keeps the GTK main loop
  // turning, so synchronous calls into this process are answered.
  template <class F>
  auto run(F fn) -> decltype(fn(static_cast<GDBusConnection*>(nullptr))) {
    using R = decltype(fn(static_cast<GDBusConnection*>(nullptr)));
    std::packaged_task<R()> task([this, fn = std::move(fn)] { return fn(connection_); });
    auto result = task.get_future();
    post([&task] { task(); });
    pump_until(
        [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        std::chrono::seconds(20));
    return result.get();
  }

  // The host registers with the watcher, which tells the bus.
  void register_host();

  std::vector<std::string> registered_items() const;
  int signal_count(const std::string& name) const;

  // Panel-side calls (on the host thread). Errors fail the current test.
  GVariant* property(const std::string& service, const std::string& path,
                     const std::string& interface, const std::string& name);
  GVariant* call(const std::string& service, const std::string& path, const std::string& interface,
                 const std::string& method, GVariant* args);

 private:
  void post(std::function<void()> fn);
  void thread_main(bool with_watcher, std::promise<void>& ready);
  bool host_registered() const;
  static void on_watcher_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                              const gchar* method, GVariant* parameters,
                              GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_watcher_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                       const gchar* property, GError**, gpointer self);
  static void on_item_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar* signal, GVariant*, gpointer self);

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> items_;
  std::vector<std::string> signals_;
  bool host_registered_ = true;
};

// The dbusmenu layout below the root, one line per entry, children indented by two
// spaces: "[x] " / "[ ] " for check items, "(off) " for disabled ones, "---" for a
// separator, "> " before a submenu's title, then the label in quotes.
std::string describe_layout(GVariant* layout_reply);

// The dbusmenu id of the first entry with this label, or -1.
int find_menu_id(GVariant* layout_reply, const std::string& label);

}  // namespace voxhaven::desktop_test
