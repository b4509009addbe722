#pragma once
// Global shortcuts on X11: passive key grabs on the root window through a connection of
// our own, watched as a GLib source on the default main context. Every call and every
// event happens on the event-loop thread.

#include <glib.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/shortcuts.h"

typedef struct _XDisplay Display;

namespace voxhaven::platform::gtk {

class X11ShortcutService final : public ShortcutService {
 public:
  // Null when the display cannot be opened (display_name null: $DISPLAY).
  static std::unique_ptr<X11ShortcutService> open(const char* display_name = nullptr);
  ~X11ShortcutService() override;
  X11ShortcutService(const X11ShortcutService&) = delete;
  X11ShortcutService& operator=(const X11ShortcutService&) = delete;

  void set_handler(ShortcutHandler handler) override;
  std::expected<void, std::string> register_shortcut(const Shortcut& shortcut) override;
  bool is_registered(const Shortcut& shortcut) const override;
  void unregister_all() override;

 private:
  struct Grab {
    Shortcut shortcut;
    unsigned int keycode = 0;
    unsigned int modifiers = 0;  // X modifier mask without the lock modifiers
  };

  explicit X11ShortcutService(Display* display);
  std::vector<unsigned int> lock_variants() const;
  void ungrab(const Grab& grab);
  void dispatch_pending();
  void handle_key(int type, unsigned int keycode, unsigned int state);

  static gboolean source_prepare(GSource*, gint* timeout);
  static gboolean source_check(GSource*);
  static gboolean source_dispatch(GSource*, GSourceFunc, gpointer);

  Display* display_ = nullptr;
  GSource* source_ = nullptr;
  GPollFD poll_fd_{};
  unsigned int num_lock_mask_ = 0;
  ShortcutHandler handler_;
  std::vector<Grab> grabs_;
  std::optional<Grab> held_;  // pressed and not yet released
};

// A service for sessions without an X display (a Wayland session without XWayland):
// every registration fails with the reason.
class UnavailableShortcutService final : public ShortcutService {
 public:
  explicit UnavailableShortcutService(std::string reason) : reason_(std::move(reason)) {}
  void set_handler(ShortcutHandler) override {}
  std::expected<void, std::string> register_shortcut(const Shortcut&) override {
    return std::unexpected(reason_);
  }
  bool is_registered(const Shortcut&) const override { return false; }
  void unregister_all() override {}

 private:
  std::string reason_;
};

}  // namespace voxhaven::platform::gtk
