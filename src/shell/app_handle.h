#pragma once
// What commands, the tray and the shortcut code receive from the desktop shell: the
// windows, events to the page, the managed state, the notification area, the global
// shortcuts, the default window icon, the resource folder, and exit/restart. The GTK
// shell implements it; tests use doubles.

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "shell/manifest.h"
#include "shell/shortcuts.h"
#include "shell/tray.h"

namespace voxhaven {

// A top-level window of the program, addressed by its label ("main").
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string_view label() const = 0;
  virtual std::expected<void, std::string> show() = 0;
  virtual std::expected<void, std::string> hide() = 0;
  virtual std::expected<void, std::string> set_focus() = 0;
  // Restores a minimised window; a window that is not minimised stays as it is.
  virtual std::expected<void, std::string> unminimize() { return {}; }
  virtual bool is_visible() const = 0;
};

// Delivered to the window-event handler on the event-loop thread.
class WindowEvent {
 public:
  enum class Kind { CloseRequested, Destroyed };
  explicit WindowEvent(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  // Only meaningful for CloseRequested: the window stays open.
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  Kind kind_;
  bool close_prevented_ = false;
};

// Shared objects that handlers look up by type. One object per type.
class StateManager {
 public:
  // False (and nothing stored) when an object of this type is already managed.
  template <class T>
  [[nodiscard]] bool manage(std::shared_ptr<T> state) {
    std::lock_guard lock(mutex_);
    return states_.emplace(std::type_index(typeid(T)), std::move(state)).second;
  }

  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // The window with this label while it exists, else nullptr. Event-loop thread.
  virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;

  // Sends `payload_json` to every page listener of `event`. Any thread; never
  // waits for the page; delivery errors are dropped.
  virtual void emit(std::string_view event, std::string payload_json) = 0;

  // Any thread.
  virtual StateManager& states() = 0;
  template <class T>
  std::shared_ptr<T> try_state() {
    return states().get<T>();
  }

  // The notification area and the global shortcuts, made before the set-up handler
  // runs and kept for the whole run. Which of their calls other threads may make is
  // said in tray.h and shortcuts.h.
  virtual platform::Tray& tray() = 0;
  virtual platform::ShortcutService& shortcuts() = 0;

  virtual std::optional<WindowIcon> default_window_icon() const = 0;

  // Where a packaged program keeps its resource files.
  virtual std::filesystem::path resource_dir() const = 0;

  // Ends the event loop; the program exits with `code`.
  virtual void exit(int code) = 0;
  // Replaces the process with a fresh start of the same program. Returns only on
  // failure, with the reason.
  virtual std::string restart() = 0;
};

}  // namespace voxhaven
