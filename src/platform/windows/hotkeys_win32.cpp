/*
 * Registers global shortcuts on a message window and reports their presses and releases to one
 * handler. A WM_HOTKEY message is matched by id to its registration, remembered as the held
 * shortcut and reported as pressed; a timer then polls the key until it is up and reports the
 * release. At most one shortcut is held at a time, and both message handlers work on that same
 * held state.
 */
#include "platform/windows/hotkeys_win32.h"

#include <algorithm>
#include <map>
#include <string>

#include "base/os_error.h"

namespace voxhaven::platform::win {

namespace {

constexpr UINT_PTR kReleaseTimer = 0x5648;  // "VH"
// A release is noticed at the first tick after the key goes up, so it arrives about one interval
// late, or later when the message loop is busy.
constexpr UINT kReleasePollMs = 20;

const std::map<std::string_view, UINT>& named_keys() {
  static const std::map<std::string_view, UINT> keys{
      {"Space", VK_SPACE},        {"Enter", VK_RETURN},    {"Tab", VK_TAB},
      {"Escape", VK_ESCAPE},      {"Backspace", VK_BACK},  {"Delete", VK_DELETE},
      {"Insert", VK_INSERT},      {"Home", VK_HOME},       {"End", VK_END},
      {"PageUp", VK_PRIOR},       {"PageDown", VK_NEXT},   {"ArrowUp", VK_UP},
      {"ArrowDown", VK_DOWN},     {"ArrowLeft", VK_LEFT},  {"ArrowRight", VK_RIGHT},
      {"Minus", VK_OEM_MINUS},    {"Equal", VK_OEM_PLUS},  {"BracketLeft", VK_OEM_4},
      {"BracketRight", VK_OEM_6}, {"Backslash", VK_OEM_5}, {"Semicolon", VK_OEM_1},
      {"Quote", VK_OEM_7},        {"Comma", VK_OEM_COMMA}, {"Period", VK_OEM_PERIOD},
      {"Slash", VK_OEM_2},        {"Backquote", VK_OEM_3},
  };
  return keys;
}

}  // namespace

std::optional<UINT> virtual_key_of(std::string_view code) {
  // Windows uses the ASCII codes of A to Z and 0 to 9 as their virtual-key codes, so the last
  // character is already the answer here and for digits below.
  if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z')
    return static_cast<UINT>(code[3]);
  if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9')
    return static_cast<UINT>(code[5]);
  if (code.size() >= 2 && code.size() <= 3 && code[0] == 'F') {
    int n = 0;
    for (char c : code.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    // Function key codes are consecutive: "F12" gives n = 12 and VK_F1 + 11, while "F0" and "F25"
    // give no key.
    if (n >= 1 && n <= 24) return static_cast<UINT>(VK_F1 + n - 1);
    return std::nullopt;
  }
  if (auto it = named_keys().find(code); it != named_keys().end()) return it->second;
  return std::nullopt;
}

UINT hotkey_modifiers(const Shortcut& shortcut) {
  UINT mods = 0;
  if (shortcut.has(Modifier::Shift)) mods |= MOD_SHIFT;
  if (shortcut.has(Modifier::Control)) mods |= MOD_CONTROL;
  if (shortcut.has(Modifier::Alt)) mods |= MOD_ALT;
  if (shortcut.has(Modifier::Super)) mods |= MOD_WIN;
  return mods;
}

// The window is kept by reference and used again in the destructor, so it must outlive this
// object.
HotkeysWin32::HotkeysWin32(MessageWindow& window) : window_(window) {
  window_.on(WM_HOTKEY, [this](WPARAM w, LPARAM) { return on_hotkey(w); });
  window_.on(WM_TIMER, [this](WPARAM w, LPARAM) {
    if (w == kReleaseTimer) watch_release();
    return LRESULT{0};
  });
}

HotkeysWin32::~HotkeysWin32() { unregister_all(); }

void HotkeysWin32::set_handler(ShortcutHandler handler) { handler_ = std::move(handler); }

std::expected<void, std::string> HotkeysWin32::register_shortcut(const Shortcut& shortcut) {
  const std::string name = shortcut_text_form(shortcut);
  if (!window_.valid()) return std::unexpected(name + ": no event window for shortcuts");
  if (is_registered(shortcut)) return std::unexpected(name + " is already registered");
  const auto key = virtual_key_of(shortcut.code);
  if (!key) return std::unexpected(name + ": the key is not on this keyboard");
  // The id is used up even when registration fails. Since ids are not reused, a late WM_HOTKEY for
  // a removed shortcut cannot match a newer one.
  const int id = next_id_++;
  // No auto-repeat: holding the keys is one press.
  if (!RegisterHotKey(window_.hwnd(), id, hotkey_modifiers(shortcut) | MOD_NOREPEAT, *key)) {
    const DWORD error = GetLastError();
    if (error == ERROR_HOTKEY_ALREADY_REGISTERED)
      return std::unexpected(name + " is already registered by another program");
    return std::unexpected(name + ": " + os_error_text(static_cast<int>(error)));
  }
  registered_.push_back({shortcut, id, *key});
  return {};
}

bool HotkeysWin32::is_registered(const Shortcut& shortcut) const {
  return std::any_of(registered_.begin(), registered_.end(),
                     [&](const Registered& r) { return r.shortcut == shortcut; });
}

void HotkeysWin32::unregister_all() {
  for (const auto& r : registered_) UnregisterHotKey(window_.hwnd(), r.id);
  registered_.clear();
  if (held_) KillTimer(window_.hwnd(), kReleaseTimer);
  held_.reset();
}

LRESULT HotkeysWin32::on_hotkey(WPARAM id) {
  auto it = std::find_if(registered_.begin(), registered_.end(),
                         [&](const Registered& r) { return r.id == static_cast<int>(id); });
  if (it == registered_.end()) return 0;
  // A copy, because the handler called below may change the registration list and invalidate the
  // iterator.
  const Registered pressed = *it;
  if (held_ && handler_) {
    // Another shortcut before the last one's release: that one counts as released.
    handler_(ShortcutEvent{held_->shortcut, ShortcutState::Released});
  }
  // The held state and timer are set before the handler hears of the press, so a handler that
  // calls unregister_all clears them for good. Setting a timer that is already running under this
  // id restarts it instead of adding a second.
  held_ = pressed;
  SetTimer(window_.hwnd(), kReleaseTimer, kReleasePollMs, nullptr);
  if (handler_) handler_(ShortcutEvent{pressed.shortcut, ShortcutState::Pressed});
  return 0;
}

void HotkeysWin32::watch_release() {
  // KillTimer does not remove a WM_TIMER message already in the queue, so a tick can arrive with
  // nothing held.
  if (!held_) {
    KillTimer(window_.hwnd(), kReleaseTimer);
    return;
  }
  // The high bit means the key is down now. Only the main key counts: letting go of Control while
  // M stays down is not yet a release.
  if (GetAsyncKeyState(static_cast<int>(held_->key)) & 0x8000) return;
  KillTimer(window_.hwnd(), kReleaseTimer);
  // Copied and cleared before the handler runs, so the handler finds no shortcut held and the
  // release is reported once.
  const Shortcut released = held_->shortcut;
  held_.reset();
  if (handler_) handler_(ShortcutEvent{released, ShortcutState::Released});
}

}  // namespace voxhaven::platform::win
