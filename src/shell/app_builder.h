#pragma once
// Collects what the program hands the desktop shell before the event loop runs:
// host-side services for the page ("plugin:{name}|{command}" calls), the managed
// state, the set-up handler, the command handler and the window-event handler.

#include <expected>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/app_handle.h"
#include "shell/command_handler.h"

namespace voxhaven {

// A host-side service. `handle` answers the call and returns true, or returns false
// when it has no such command.
struct Plugin {
  std::string name;
  std::function<bool(std::string_view command, Invoke& call)> handle;
  // Given the manifest once, when the shell is made and before any call (the updater
  // reads its "updater" settings there). Optional.
  std::function<void(const Manifest&)> configure = {};
};

// Called once on the event-loop thread after window "main" is open. An error is fatal.
using SetupHandler = std::function<std::expected<void, std::string>(AppHandle&)>;
using WindowEventHandler = std::function<void(AppHandle&, Window&, WindowEvent&)>;
// Every press and release of a registered global shortcut, on the event-loop thread.
using ShortcutEventHandler = std::function<void(AppHandle&, const platform::ShortcutEvent&)>;

class AppBuilder {
 public:
  AppBuilder() : states_(std::make_shared<StateManager>()) {}

  AppBuilder& plugin(Plugin plugin) {
    plugins_.push_back(std::move(plugin));
    return *this;
  }
  // A second object of the same type is a programming error.
  template <class T>
  AppBuilder& manage(std::shared_ptr<T> state) {
    if (!states_->manage(std::move(state)))
      throw std::logic_error("state of this type is already managed");
    return *this;
  }
  AppBuilder& setup(SetupHandler handler) {
    setup_ = std::move(handler);
    return *this;
  }
  AppBuilder& invoke_handler(CommandHandler handler) {
    command_handler_ = std::move(handler);
    return *this;
  }
  AppBuilder& on_window_event(WindowEventHandler handler) {
    window_event_handler_ = std::move(handler);
    return *this;
  }
  AppBuilder& on_shortcut(ShortcutEventHandler handler) {
    shortcut_handler_ = std::move(handler);
    return *this;
  }

  const std::vector<Plugin>& plugins() const { return plugins_; }
  const std::shared_ptr<StateManager>& states() const { return states_; }
  const SetupHandler& setup_handler() const { return setup_; }
  const CommandHandler& command_handler() const { return command_handler_; }
  const WindowEventHandler& window_event_handler() const { return window_event_handler_; }
  const ShortcutEventHandler& shortcut_handler() const { return shortcut_handler_; }

 private:
  std::vector<Plugin> plugins_;
  std::shared_ptr<StateManager> states_;
  SetupHandler setup_;
  CommandHandler command_handler_;
  WindowEventHandler window_event_handler_;
  ShortcutEventHandler shortcut_handler_;
};

}  // namespace voxhaven
