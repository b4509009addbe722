#pragma once
// The tray on GTK: a StatusNotifierItem on the session bus when a StatusNotifier host
// is present, otherwise an XEmbed GtkStatusIcon. The tray follows the watcher on the
// bus: icons move to a host that appears later and back to an XEmbed tray when the
// watcher goes. Both backends live on the GTK main loop; the handles given to the
// program marshal their setters onto it.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/tray.h"

namespace voxhaven::platform::gtk {

// One icon's native side. Lives and is called on the event-loop thread only.
class TrayIconBackend {
 public:
  virtual ~TrayIconBackend() = default;
  virtual void apply_tooltip(const std::string& tooltip) = 0;
  virtual void apply_image(const TrayImage& image) = 0;
  virtual void apply_menu(const Menu& menu) = 0;
};

// Runs fn on the default main context at its next pass, never in the caller's stack:
// event handlers may replace the very menu whose signal is being emitted.
void post_to_main_loop(std::function<void()> fn);

// The native icon that shows a tray icon made by make_tray() now (it changes when the
// icon moves between trays); null for another tray or id.
std::shared_ptr<TrayIconBackend> find_backend(Tray& tray, std::string_view id);

// Whether a StatusNotifierWatcher on the session bus reports a registered host.
bool status_notifier_host_present();

}  // namespace voxhaven::platform::gtk
