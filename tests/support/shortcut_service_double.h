#pragma once
// A shortcut service that records registrations, refuses chosen shortcuts with a given
// text, and lets a test press and release them through the program's handler.

#include <map>
#include <string>
#include <vector>

#include "shell/shortcuts.h"

namespace voxhaven::testing {

class ShortcutServiceDouble : public platform::ShortcutService {
 public:
  void set_handler(platform::ShortcutHandler h) override { handler = std::move(h); }

  std::expected<void, std::string> register_shortcut(const Shortcut& shortcut) override {
    const std::string form = shortcut_text_form(shortcut);
    attempts.push_back(form);
    if (auto it = refuse.find(form); it != refuse.end()) return std::unexpected(it->second);
    // Like the real service: one registration per combination.
    if (is_registered(shortcut)) return std::unexpected(form + " is already registered");
    registered.push_back(shortcut);
    return {};
  }
  bool is_registered(const Shortcut& shortcut) const override {
    for (const auto& r : registered) {
      if (r == shortcut) return true;
    }
    return false;
  }
  void unregister_all() override {
    ++unregister_all_calls;
    registered.clear();
  }

  std::vector<std::string> registered_forms() const {
    std::vector<std::string> out;
    for (const auto& r : registered) out.push_back(shortcut_text_form(r));
    return out;
  }
  void press(const Shortcut& s) const { deliver(s, platform::ShortcutState::Pressed); }
  void release(const Shortcut& s) const { deliver(s, platform::ShortcutState::Released); }

  platform::ShortcutHandler handler;
  std::vector<Shortcut> registered;
  std::vector<std::string> attempts;          // text forms, refused ones included
  std::map<std::string, std::string> refuse;  // text form -> error text
  int unregister_all_calls = 0;

 private:
  void deliver(const Shortcut& s, platform::ShortcutState state) const {
    if (handler) handler(platform::ShortcutEvent{s, state});
  }
};

}  // namespace voxhaven::testing
