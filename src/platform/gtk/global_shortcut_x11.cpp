/*
 * Watches for system-wide key combinations over its own X connection. register_shortcut turns a
 * shortcut into a keycode and modifier mask, grabs it on the root window and remembers it in
 * grabs_. A GLib source on the default main context then drains the connection and passes key
 * events to handle_key, which matches them against grabs_ and calls the handler. held_ remembers
 * the shortcut being held, so that auto-repeat stays silent and the release can be paired with its
 * press.
 */
#include "platform/gtk/global_shortcut_x11.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <array>
#include <string_view>
#include <utility>

namespace voxhaven::platform::gtk {
namespace {

// Leaves out CapsLock, NumLock and mouse buttons, so Ctrl+K pressed with CapsLock on still
// compares equal to plain ControlMask.
constexpr unsigned int kModifierMask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

// GSource must stay the first member: GLib allocates the whole struct and hands back only the base
// pointer, which the callbacks cast.
struct ShortcutSource {
  GSource base;
  X11ShortcutService* service;
};

// X errors are reported to one process-wide handler: while a grab is checked, errors
// of our connection are caught here and all others go on to the previous handler.
// Only the event-loop thread sets it, as it is the only one that talks to X.
Display* trapped_display = nullptr;
int trapped_error = 0;
XErrorHandler previous_handler = nullptr;

int trap_errors(Display* display, XErrorEvent* event) {
  if (display == trapped_display) {
    if (trapped_error == 0) trapped_error = event->error_code;
    return 0;
  }
  return previous_handler ? previous_handler(display, event) : 0;
}

// Traps must not nest, as they share the globals above. Call sync before the trap ends: X errors
// arrive late, and one still on its way would go to the previous handler.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display) : display_(display) {
    // Flushes out errors of earlier requests first, so they reach the previous handler and are not
    // blamed on the grab.
    XSync(display_, False);
    trapped_display = display_;
    trapped_error = 0;
    previous_handler = XSetErrorHandler(trap_errors);
  }
  ~ErrorTrap() {
    XSetErrorHandler(previous_handler);
    trapped_display = nullptr;
  }
  // Waits for the server to answer everything sent so far; the first error code, or 0.
  int sync() {
    XSync(display_, False);
    return trapped_error;
  }

 private:
  Display* display_;
};

// Letters, digits and function keys are computed from consecutive keysyms: `KeyM` gives XK_a + 12,
// `F12` gives XK_F1 + 11. The rest come from the table, and an unknown code gives NoSymbol.
KeySym keysym_of(std::string_view code) {
  if (code.size() == 4 && code.starts_with("Key")) return XK_a + (code[3] - 'A');
  if (code.size() == 6 && code.starts_with("Digit")) return XK_0 + (code[5] - '0');
  if (code.size() >= 2 && code[0] == 'F' && code[1] >= '1' && code[1] <= '9') {
    return XK_F1 + std::stoi(std::string(code.substr(1))) - 1;
  }
  static constexpr std::array<std::pair<std::string_view, KeySym>, 27> named{{
      {"Space", XK_space},
      {"Enter", XK_Return},
      {"Tab", XK_Tab},
      {"Escape", XK_Escape},
      {"Backspace", XK_BackSpace},
      {"Delete", XK_Delete},
      {"Insert", XK_Insert},
      {"Home", XK_Home},
      {"End", XK_End},
      {"PageUp", XK_Prior},
      {"PageDown", XK_Next},
      {"ArrowUp", XK_Up},
      {"ArrowDown", XK_Down},
      {"ArrowLeft", XK_Left},
      {"ArrowRight", XK_Right},
      {"Minus", XK_minus},
      {"Equal", XK_equal},
      {"BracketLeft", XK_bracketleft},
      {"BracketRight", XK_bracketright},
      {"Backslash", XK_backslash},
      {"Semicolon", XK_semicolon},
      {"Quote", XK_apostrophe},
      {"Comma", XK_comma},
      {"Period", XK_period},
      {"Slash", XK_slash},
      {"Backquote", XK_grave},
      {"", NoSymbol},
  }};
  for (const auto& [name, sym] : named) {
    if (name == code) return sym;
  }
  return NoSymbol;
}

// A bit added here must also be in kModifierMask, or handle_key would never match it.
unsigned int x_modifiers(const Shortcut& shortcut) {
  unsigned int mask = 0;
  if (shortcut.has(Modifier::Shift)) mask |= ShiftMask;
  if (shortcut.has(Modifier::Control)) mask |= ControlMask;
  if (shortcut.has(Modifier::Alt)) mask |= Mod1Mask;
  if (shortcut.has(Modifier::Super)) mask |= Mod4Mask;
  return mask;
}

// The modifier bit that NumLock sets in this server's keymap (Mod2 on most).
unsigned int num_lock_mask(Display* display) {
  const KeyCode num_lock = XKeysymToKeycode(display, XK_Num_Lock);
  XModifierKeymap* map = XGetModifierMapping(display);
  unsigned int mask = 0;
  // The map has one row of max_keypermod keycodes per modifier, so NumLock found in row 4 gives 1
  // << 4, which is Mod2Mask. Without a NumLock key the mask stays 0.
  for (int mod = 0; mod < 8 && num_lock != 0; ++mod) {
    for (int k = 0; k < map->max_keypermod; ++k) {
      if (map->modifiermap[mod * map->max_keypermod + k] == num_lock) mask = 1u << mod;
    }
  }
  XFreeModifiermap(map);
  return mask;
}

}  // namespace

std::unique_ptr<X11ShortcutService> X11ShortcutService::open(const char* display_name) {
  Display* display = XOpenDisplay(display_name);
  if (!display) return nullptr;
  return std::unique_ptr<X11ShortcutService>(new X11ShortcutService(display));
}

X11ShortcutService::X11ShortcutService(Display* display)
    : display_(display), num_lock_mask_(num_lock_mask(display)) {
  // Holding a shortcut down then repeats only the press, which we drop until release.
  XkbSetDetectableAutoRepeat(display_, True, nullptr);
  static GSourceFuncs funcs{source_prepare, source_check, source_dispatch,
                            nullptr,        nullptr,      nullptr};
  source_ = g_source_new(&funcs, sizeof(ShortcutSource));
  reinterpret_cast<ShortcutSource*>(source_)->service = this;
  poll_fd_.fd = ConnectionNumber(display_);
  poll_fd_.events = G_IO_IN | G_IO_HUP | G_IO_ERR;
  // The source keeps pointers to poll_fd_ and to this object, so the service must stay at one
  // address while the source lives.
  g_source_add_poll(source_, &poll_fd_);
  g_source_set_name(source_, "voxhaven global shortcuts");
  g_source_attach(source_, g_main_context_default());
}

// Order matters: ungrabbing needs the open connection, and the source must go before the
// descriptor it polls is closed.
X11ShortcutService::~X11ShortcutService() {
  unregister_all();
  g_source_destroy(source_);
  g_source_unref(source_);
  XCloseDisplay(display_);
}

void X11ShortcutService::set_handler(ShortcutHandler handler) { handler_ = std::move(handler); }

// X matches a grab against the exact modifier state, so each mix of CapsLock and NumLock needs its
// own grab. With a NumLock mask of 16 the list is 0, 2, 16, 18.
std::vector<unsigned int> X11ShortcutService::lock_variants() const {
  std::vector<unsigned int> variants{0, LockMask};
  if (num_lock_mask_ != 0) {
    variants.push_back(num_lock_mask_);
    variants.push_back(num_lock_mask_ | LockMask);
  }
  return variants;
}

std::expected<void, std::string> X11ShortcutService::register_shortcut(const Shortcut& shortcut) {
  const std::string name = shortcut_text_form(shortcut);
  // The server lets one client grab the same keys twice; our own list catches that.
  if (is_registered(shortcut)) return std::unexpected(name + " is already registered");
  const KeySym sym = keysym_of(shortcut.code);
  const KeyCode keycode = sym == NoSymbol ? 0 : XKeysymToKeycode(display_, sym);
  if (keycode == 0) return std::unexpected(name + ": the key is not on this keyboard");

  Grab grab{shortcut, keycode, x_modifiers(shortcut)};
  const Window root = DefaultRootWindow(display_);
  int error = 0;
  {
    // The inner scope ends this trap before ungrab below sets up its own.
    ErrorTrap trap(display_);
    for (unsigned int lock : lock_variants()) {
      XGrabKey(display_, static_cast<int>(keycode), grab.modifiers | lock, root, False,
               GrabModeAsync, GrabModeAsync);
    }
    // XGrabKey has no reply; a refusal shows only after this round trip.
    error = trap.sync();
  }
  if (error != 0) {
    ungrab(grab);  // releases the variants that did succeed; others' grabs stay theirs
    if (error == BadAccess) {
      return std::unexpected(name + " is already registered by another program");
    }
    return std::unexpected(name + ": the X server refused the key grab (error " +
                           std::to_string(error) + ")");
  }
  grabs_.push_back(std::move(grab));
  return {};
}

bool X11ShortcutService::is_registered(const Shortcut& shortcut) const {
  for (const auto& grab : grabs_) {
    if (grab.shortcut == shortcut) return true;
  }
  return false;
}

void X11ShortcutService::ungrab(const Grab& grab) {
  ErrorTrap trap(display_);
  for (unsigned int lock : lock_variants()) {
    XUngrabKey(display_, static_cast<int>(grab.keycode), grab.modifiers | lock,
               DefaultRootWindow(display_));
  }
  trap.sync();
}

void X11ShortcutService::unregister_all() {
  for (const auto& grab : grabs_) ungrab(grab);
  grabs_.clear();
  held_.reset();
}

void X11ShortcutService::handle_key(int type, unsigned int keycode, unsigned int state) {
  std::optional<ShortcutEvent> event;
  if (type == KeyPress) {
    if (held_ && held_->keycode == keycode) return;  // auto-repeat
    for (const auto& grab : grabs_) {
      if (grab.keycode == keycode && grab.modifiers == (state & kModifierMask)) {
        held_ = grab;
        event = ShortcutEvent{grab.shortcut, ShortcutState::Pressed};
        break;
      }
    }
  } else if (type == KeyRelease && held_ && held_->keycode == keycode) {
    // The modifiers may already be up: the release belongs to the key we saw pressed.
    event = ShortcutEvent{held_->shortcut, ShortcutState::Released};
    // Cleared before the handler runs, so the handler sees a settled state and the next press
    // counts as new.
    held_.reset();
  }
  if (event && handler_) {
    auto handler = handler_;  // the handler may replace itself or the registrations
    handler(*event);
  }
}

void X11ShortcutService::dispatch_pending() {
  // XPending reads whatever has arrived, so the loop runs until the connection is drained; other
  // event types are dropped.
  while (XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    if (event.type == KeyPress || event.type == KeyRelease) {
      handle_key(event.type, event.xkey.keycode, event.xkey.state);
    }
  }
}

gboolean X11ShortcutService::source_prepare(GSource* source, gint* timeout) {
  *timeout = -1;
  auto* self = reinterpret_cast<ShortcutSource*>(source)->service;
  // Syncing elsewhere may already have read key events off the socket into Xlib's queue, where
  // poll cannot see them; this check keeps them from waiting for the next traffic.
  return XEventsQueued(self->display_, QueuedAlready) > 0;
}

gboolean X11ShortcutService::source_check(GSource* source) {
  auto* self = reinterpret_cast<ShortcutSource*>(source)->service;
  return (self->poll_fd_.revents & G_IO_IN) != 0 ||
         XEventsQueued(self->display_, QueuedAlready) > 0;
}

gboolean X11ShortcutService::source_dispatch(GSource* source, GSourceFunc, gpointer) {
  reinterpret_cast<ShortcutSource*>(source)->service->dispatch_pending();
  return G_SOURCE_CONTINUE;
}

}  // namespace voxhaven::platform::gtk

namespace voxhaven::platform {

// Never gives null: when no display can be opened, the caller gets a service built with the reason
// as text.
std::unique_ptr<ShortcutService> make_shortcut_service() {
  if (auto service = gtk::X11ShortcutService::open()) return service;
  return std::make_unique<gtk::UnavailableShortcutService>(
      "global shortcuts need an X11 display, and none could be opened");
}

}  // namespace voxhaven::platform
