#pragma once
// The system-wide keyboard shortcut service: registers shortcuts (see shortcut_text.h
// for their parsing and text form), unregisters all of them, and reports every press
// and release of a registered shortcut to one handler on the event-loop thread.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "shell/shortcut_text.h"

namespace voxhaven::platform {

enum class ShortcutState : std::uint8_t { Pressed, Released };

struct ShortcutEvent {
  Shortcut shortcut;
  ShortcutState state = ShortcutState::Pressed;
};

using ShortcutHandler = std::function<void(const ShortcutEvent&)>;

class ShortcutService {
 public:
  virtual ~ShortcutService() = default;
  // The handler for every press and release; replaces the previous one.
  virtual void set_handler(ShortcutHandler handler) = 0;
  // Fails with a text naming the problem: the shortcut is already registered (by this
  // program or another), its key is not on the keyboard, or there is no service.
  virtual std::expected<void, std::string> register_shortcut(const Shortcut& shortcut) = 0;
  virtual bool is_registered(const Shortcut& shortcut) const = 0;
  // Releases every shortcut of this program; never fails.
  virtual void unregister_all() = 0;
};

// The desktop's shortcut service, on the event-loop thread's main context. Without a
// usable display it still returns a service, whose registrations fail with the reason.
// Implemented by the platform layer.
std::unique_ptr<ShortcutService> make_shortcut_service();

}  // namespace voxhaven::platform
