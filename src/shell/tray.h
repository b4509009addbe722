#pragma once
// The notification-area icon as the program sees it: icons by id, each with an RGBA
// image, a tooltip and a menu of plain items, check items, submenus and separators;
// clicks on the icon and chosen menu entries come back as events. A menu is a plain
// value: the program builds a whole new one and puts it in place of the old.
//
// Events are delivered on the event-loop thread. The setters of an icon may be called
// from any thread; off the event-loop thread they are queued to it and apply in order.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace voxhaven::platform {

// 8-bit RGBA pixels, rows top to bottom, pixels left to right.
struct TrayImage {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const TrayImage&) const = default;
};

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  bool operator==(const MenuItem&) const = default;
};

struct CheckItem {
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  bool operator==(const CheckItem&) const = default;
};

struct Separator {
  bool operator==(const Separator&) const = default;
};

struct Submenu;
using MenuEntry = std::variant<MenuItem, CheckItem, Submenu, Separator>;

struct Submenu {
  std::string id;
  std::string text;
  bool enabled = true;
  std::vector<MenuEntry> entries;
  bool operator==(const Submenu&) const;
};

struct Menu {
  std::vector<MenuEntry> entries;
  bool operator==(const Menu&) const = default;
};

inline bool Submenu::operator==(const Submenu& other) const {
  return id == other.id && text == other.text && enabled == other.enabled &&
         entries == other.entries;
}

enum class TrayIconEventKind : std::uint8_t { Click, DoubleClick, Enter, Move, Leave };
enum class MouseButton : std::uint8_t { Left, Right, Middle };
enum class MouseButtonState : std::uint8_t { Up, Down };

struct TrayIconEvent {
  std::string id;  // the icon's id
  TrayIconEventKind kind = TrayIconEventKind::Click;
  MouseButton button = MouseButton::Left;                // clicks only
  MouseButtonState button_state = MouseButtonState::Up;  // clicks only
  int x = 0;  // pointer position on the screen, when known
  int y = 0;
  bool operator==(const TrayIconEvent&) const = default;
};

struct MenuEvent {
  std::string id;  // the chosen entry's id
  bool operator==(const MenuEvent&) const = default;
};

using MenuEventHandler = std::function<void(const MenuEvent&)>;
using TrayIconEventHandler = std::function<void(const TrayIconEvent&)>;

struct TrayIconOptions {
  std::string id;
  TrayImage image;
  Menu menu;
  std::string tooltip;
  MenuEventHandler on_menu_event;      // may be empty
  TrayIconEventHandler on_icon_event;  // may be empty
};

// What shows the program's tray icons: a StatusNotifier host (a panel on the session
// bus), an XEmbed system tray, the system's own notification area, or nothing at all.
enum class TrayHost : std::uint8_t { StatusNotifier, XEmbed, NotificationArea, Absent };

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual const std::string& id() const = 0;
  virtual std::expected<void, std::string> set_tooltip(std::string tooltip) = 0;
  // Fails when the pixels do not fill width x height.
  virtual std::expected<void, std::string> set_image(TrayImage image) = 0;
  virtual std::expected<void, std::string> set_menu(Menu menu) = 0;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Puts a new icon into the notification area; the tray keeps it for its own life.
  // On the event-loop thread only. Fails for an id already in use or an image that
  // does not fill its size.
  virtual std::expected<std::shared_ptr<TrayIcon>, std::string> create_icon(
      TrayIconOptions options) = 0;
  // The icon with this id, or null. Safe from any thread.
  virtual std::shared_ptr<TrayIcon> find_icon(std::string_view id) = 0;
  // Whether the desktop shows icons at all right now (a StatusNotifier host or an
  // XEmbed system tray is there). Without one an icon exists but nobody sees it, so
  // the program must not hide its window. On the event-loop thread only.
  virtual bool has_host() { return true; }
  // Which kind of tray shows the icons now.
  virtual TrayHost host_kind() {
    return has_host() ? TrayHost::NotificationArea : TrayHost::Absent;
  }
  // Calls `done` on the event-loop thread with true as soon as the desktop shows tray
  // icons, or with false once `grace` has passed without that (a panel may start after
  // the program, as at login). When it already shows them, calls `done` at once.
  // On the event-loop thread only.
  virtual void when_host(std::chrono::milliseconds grace, std::function<void(bool)> done) {
    (void)grace;
    done(has_host());
  }
};

// The start-up log line that names the tray in use.
inline std::string tray_in_use_text(TrayHost host) {
  switch (host) {
    case TrayHost::StatusNotifier: return "Tray in use: StatusNotifier host";
    case TrayHost::XEmbed: return "Tray in use: XEmbed system tray";
    case TrayHost::NotificationArea: return "Tray in use: notification area";
    case TrayHost::Absent:
      return "Tray in use: none (no StatusNotifier host and no XEmbed system tray)";
  }
  return "Tray in use: none";
}

// The desktop's tray; made on the event-loop thread, after the toolkit is initialised.
// Implemented by the platform layer.
std::unique_ptr<Tray> make_tray();

// Whether the pixels fill the image's size; the error text otherwise.
inline std::expected<void, std::string> check_tray_image(const TrayImage& image) {
  const auto needed = std::uint64_t{image.width} * image.height * 4;
  if (image.width == 0 || image.height == 0) {
    return std::unexpected("tray image has no pixels (" + std::to_string(image.width) + "x" +
                           std::to_string(image.height) + ")");
  }
  if (image.rgba.size() != needed) {
    return std::unexpected("tray image of " + std::to_string(image.width) + "x" +
                           std::to_string(image.height) + " needs " + std::to_string(needed) +
                           " bytes, got " + std::to_string(image.rgba.size()));
  }
  return {};
}

}  // namespace voxhaven::platform
