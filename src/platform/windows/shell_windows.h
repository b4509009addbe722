#pragma once
// The Windows desktop shell without a window (the page needs the WebView2 SDK, which
// this build does not have): the event loop on a hidden window, the notification
// area, the global shortcuts and the application handle that the program's handlers
// receive. get_window answers null and events to the page are dropped.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "shell/app_builder.h"

namespace voxhaven::platform::win {

class MessageWindow;
class TrayWin32;
class HotkeysWin32;

struct ShellOptions {
  std::filesystem::path resource_dir;
};

struct RunError {
  bool in_setup = false;
  std::string message;
};

class Shell final : public AppHandle {
 public:
  // On the thread that then calls run(): it becomes the event-loop thread.
  static std::unique_ptr<Shell> create(AppBuilder builder, ShellOptions options);
  ~Shell() override;

  // Runs the set-up handler, then the event loop until exit(); the exit code.
  std::expected<int, RunError> run();

  std::shared_ptr<Window> get_window(std::string_view label) override;
  void emit(std::string_view event, std::string payload_json) override;
  StateManager& states() override;
  Tray& tray() override;
  ShortcutService& shortcuts() override;
  std::optional<WindowIcon> default_window_icon() const override;
  std::filesystem::path resource_dir() const override;
  void exit(int code) override;
  std::string restart() override;

  // For tests: the notification area's own interface.
  TrayWin32& tray_win32();

 private:
  Shell(AppBuilder builder, ShellOptions options);

  AppBuilder builder_;
  ShellOptions options_;
  std::unique_ptr<MessageWindow> window_;
  std::unique_ptr<TrayWin32> tray_;
  std::unique_ptr<HotkeysWin32> hotkeys_;
};

}  // namespace voxhaven::platform::win
