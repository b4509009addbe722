#pragma once
// The notification-area icon on Windows: Shell_NotifyIconW (version 4) on the event
// loop's hidden window, a 32-bit icon made from the RGBA pixels, the tooltip, and the
// menu as a popup menu that TrackPopupMenu opens on a right click.

#include <windows.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/windows/message_window.h"
#include "shell/tray.h"

namespace voxhaven::platform::win {

class TrayIconWin32;

class TrayWin32 final : public Tray {
 public:
  explicit TrayWin32(MessageWindow& window);
  ~TrayWin32() override;

  std::expected<std::shared_ptr<TrayIcon>, std::string> create_icon(
      TrayIconOptions options) override;
  std::shared_ptr<TrayIcon> find_icon(std::string_view id) override;

  // Tests drive the icon the way the shell would: the callback message of a click and
  // the command of a chosen menu entry.
  void deliver_icon_message(UINT icon_id, UINT mouse_message, int x, int y);
  // The command id the entry `entry_id` of the icon's current menu has, or 0.
  UINT menu_command_of(std::string_view icon_id, std::string_view entry_id);
  // The text the entry `entry_id` shows in the icon's current menu ("" when absent).
  std::wstring menu_text_of(std::string_view icon_id, std::string_view entry_id);

 private:
  LRESULT on_callback(WPARAM wparam, LPARAM lparam);
  LRESULT on_command(WPARAM wparam);
  void re_add_all();

  MessageWindow& window_;
  UINT taskbar_created_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<TrayIconWin32>> icons_;
  UINT next_icon_id_ = 1;
};

}  // namespace voxhaven::platform::win
