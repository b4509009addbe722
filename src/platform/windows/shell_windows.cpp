/*
 * Joins the hidden window, the tray and the hotkeys into one application handle. The window is
 * made first because the other two are built on it. run() checks the window, calls the set-up
 * handler and then blocks in the message loop until exit() posts the code that run() returns.
 */
#include "platform/windows/shell_windows.h"

#include "platform/windows/hotkeys_win32.h"
#include "platform/windows/message_window.h"
#include "platform/windows/tray_win32.h"
#include "shell/process.h"
#include "shell/window_icon.h"

namespace voxhaven::platform::win {

std::unique_ptr<Shell> Shell::create(AppBuilder builder, ShellOptions options) {
  return std::unique_ptr<Shell>(new Shell(std::move(builder), std::move(options)));
}

Shell::Shell(AppBuilder builder, ShellOptions options)
    : builder_(std::move(builder)),
      options_(std::move(options)),
      window_(std::make_unique<MessageWindow>()),
      tray_(std::make_unique<TrayWin32>(*window_)),
      hotkeys_(std::make_unique<HotkeysWin32>(*window_)) {
  hotkeys_->set_handler([this](const ShortcutEvent& event) {
    // Looked up at each event; without a handler the event is dropped.
    if (const auto& handler = builder_.shortcut_handler()) handler(*this, event);
  });
}

Shell::~Shell() {
  // The reverse of construction: removing tray icons still needs the window's handle.
  hotkeys_.reset();
  tray_.reset();
  window_.reset();
}

std::expected<int, RunError> Shell::run() {
  if (!window_->valid()) return std::unexpected(RunError{false, "cannot create the event window"});
  if (const auto& setup = builder_.setup_handler()) {
    // The flag tells a set-up error (true) from a missing window (false); in both cases the loop
    // never starts.
    if (auto done = setup(*this); !done) return std::unexpected(RunError{true, done.error()});
  }
  return window_->run_loop();
}

std::shared_ptr<Window> Shell::get_window(std::string_view) { return nullptr; }

void Shell::emit(std::string_view, std::string) {}

StateManager& Shell::states() { return *builder_.states(); }

Tray& Shell::tray() { return *tray_; }

ShortcutService& Shell::shortcuts() { return *hotkeys_; }

std::optional<WindowIcon> Shell::default_window_icon() const {
  return WindowIcon{kWindowIconSize, kWindowIconSize, default_window_icon_rgba()};
}

std::filesystem::path Shell::resource_dir() const { return options_.resource_dir; }

void Shell::exit(int code) { window_->quit(code); }

// Returns only when the new process could not be started, since success ends this one.
std::string Shell::restart() { return process::restart_self(); }

TrayWin32& Shell::tray_win32() { return *tray_; }

}  // namespace voxhaven::platform::win
