#pragma once
// Global shortcuts on Windows: RegisterHotKey on the event loop's hidden window. A
// press arrives as WM_HOTKEY; Windows reports no release, so the key is watched
// until it goes up and the release is reported then.

#include <windows.h>

#include <optional>
#include <vector>

#include "platform/windows/message_window.h"
#include "shell/shortcuts.h"

namespace voxhaven::platform::win {

// The virtual-key code of a W3C key code name ("KeyM" -> 'M'), if the key has one.
std::optional<UINT> virtual_key_of(std::string_view code);
// MOD_SHIFT, MOD_CONTROL, MOD_ALT, MOD_WIN of a shortcut.
UINT hotkey_modifiers(const Shortcut& shortcut);

class HotkeysWin32 final : public ShortcutService {
 public:
  explicit HotkeysWin32(MessageWindow& window);
  ~HotkeysWin32() override;

  void set_handler(ShortcutHandler handler) override;
  std::expected<void, std::string> register_shortcut(const Shortcut& shortcut) override;
  bool is_registered(const Shortcut& shortcut) const override;
  void unregister_all() override;

 private:
  struct Registered {
    Shortcut shortcut;
    int id = 0;
    UINT key = 0;
  };
  LRESULT on_hotkey(WPARAM id);
  void watch_release();

  MessageWindow& window_;
  ShortcutHandler handler_;
  std::vector<Registered> registered_;
  int next_id_ = 1;
  std::optional<Registered> held_;
};

}  // namespace voxhaven::platform::win
