/*
 * Keeps the program's notification-area icons and turns the shell's messages into tray and menu
 * events. TrayWin32 registers handlers on the message window, finds the icon a message is meant
 * for and passes the message on. Each icon owns its Win32 icon and menu handles and keeps its
 * tooltip, so it can be added again when the shell restarts. The setters hand their changes to the
 * event-loop thread, whereas create_icon works directly and so belongs on that thread.
 */
#include "platform/windows/tray_win32.h"

#include <shellapi.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "base/wide_text_windows.h"

namespace voxhaven::platform::win {

namespace {

// The icon's pixels as a 32-bit icon (BGRA with alpha, and an empty mask).
HICON make_hicon(const TrayImage& image) {
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = static_cast<LONG>(image.width);
  header.bV5Height = -static_cast<LONG>(image.height);  // rows top to bottom
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  // Read as little-endian 32-bit values, these masks put blue in byte 0, green in 1, red in 2 and
  // alpha in 3, which is the order the copy loop writes.
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  // No device context: with DIB_RGB_COLORS none is needed.
  HBITMAP colour = CreateDIBSection(nullptr, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS,
                                    &bits, nullptr, 0);
  if (!colour || !bits) return nullptr;
  auto* out = static_cast<std::uint8_t*>(bits);
  // Swaps red and blue: the pixel 10, 20, 30, 255 is stored as 30, 20, 10, 255. Rows of 32-bit
  // pixels need no padding, so one running index serves both buffers. The bound comes from the
  // pixel data, not the bitmap, so the data must match the width and height; callers run
  // check_tray_image first.
  for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    out[i + 0] = image.rgba[i + 2];
    out[i + 1] = image.rgba[i + 1];
    out[i + 2] = image.rgba[i + 0];
    out[i + 3] = image.rgba[i + 3];
  }
  HBITMAP mask =
      CreateBitmap(static_cast<int>(image.width), static_cast<int>(image.height), 1, 1, nullptr);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = colour;
  info.hbmMask = mask;
  HICON icon = CreateIconIndirect(&info);
  // CreateIconIndirect copies both bitmaps, so they are deleted here whether or not an icon was
  // made.
  DeleteObject(colour);
  if (mask) DeleteObject(mask);
  return icon;
}

void copy_tip(const std::string& text, wchar_t (&tip)[128]) {
  std::wstring wide_text = wide::from_utf8(text);
  if (wide_text.size() > 127) wide_text.resize(127);  // the shell's limit
  // The zero fill also supplies the terminator: at most 127 units are copied, so the last one
  // stays 0. A text of 200 units keeps its first 127.
  std::wmemset(tip, 0, 128);
  std::wmemcpy(tip, wide_text.data(), wide_text.size());
}

}  // namespace

// One icon, known to the shell by the window's handle and uid_, and to the program by id_. The
// members that touch the Win32 handles run on the event-loop thread.
class TrayIconWin32 final : public TrayIcon {
 public:
  TrayIconWin32(MessageWindow& window, UINT uid, TrayIconOptions options)
      : window_(window),
        uid_(uid),
        id_(options.id),
        tooltip_(std::move(options.tooltip)),
        image_(std::move(options.image)),
        menu_(std::move(options.menu)),
        on_menu_(std::move(options.on_menu_event)),
        on_icon_(std::move(options.on_icon_event)) {}
  ~TrayIconWin32() override {
    // Removal needs only the window and uid that base_data fills in. It comes before DestroyIcon
    // so that the shell lets go of the icon first.
    NOTIFYICONDATAW data = base_data();
    Shell_NotifyIconW(NIM_DELETE, &data);
    if (hicon_) DestroyIcon(hicon_);
    if (hmenu_) DestroyMenu(hmenu_);
  }

  const std::string& id() const override { return id_; }
  UINT uid() const { return uid_; }

  std::expected<void, std::string> set_tooltip(std::string tooltip) override {
    // Called from another thread, this returns before the work has run, so the success below says
    // nothing about the shell's answer.
    later([this, tooltip = std::move(tooltip)] {
      tooltip_ = tooltip;
      NOTIFYICONDATAW data = base_data();
      // Version 4 icons show no standard tooltip unless NIF_SHOWTIP is set along with the text.
      data.uFlags = NIF_TIP | NIF_SHOWTIP;
      copy_tip(tooltip_, data.szTip);
      Shell_NotifyIconW(NIM_MODIFY, &data);
    });
    return {};
  }
  std::expected<void, std::string> set_image(TrayImage image) override {
    // Checked on the caller's thread, so a bad image is reported at once and never queued.
    if (auto ok = check_tray_image(image); !ok) return ok;
    later([this, image = std::move(image)] {
      image_ = image;
      // The old icon is destroyed only when a new one exists. If making it fails, hicon_ stays as
      // it was and the call below sends the old picture again.
      if (HICON icon = make_hicon(image_)) {
        if (hicon_) DestroyIcon(hicon_);
        hicon_ = icon;
      }
      NOTIFYICONDATAW data = base_data();
      data.uFlags = NIF_ICON;
      data.hIcon = hicon_;
      Shell_NotifyIconW(NIM_MODIFY, &data);
    });
    return {};
  }
  std::expected<void, std::string> set_menu(Menu menu) override {
    later([this, menu = std::move(menu)] { build_menu(menu); });
    return {};
  }

  // On the event-loop thread.
  std::expected<void, std::string> add() {
    hicon_ = make_hicon(image_);
    if (!hicon_)
      return std::unexpected(std::string("tray icon: cannot make the icon from its pixels"));
    build_menu(menu_);
    return show();
  }
  std::expected<void, std::string> show() {
    // Sends the icon's whole visible state, because re_add_all also comes here after a restart,
    // when the shell knows nothing of the icon.
    NOTIFYICONDATAW data = base_data();
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    data.uCallbackMessage = kTrayCallbackMessage;
    data.hIcon = hicon_;
    copy_tip(tooltip_, data.szTip);
    if (!Shell_NotifyIconW(NIM_ADD, &data))
      return std::unexpected(std::string("tray icon: the notification area refused the icon"));
    // The version has to be set after each NIM_ADD. Without it the shell would use the older
    // message layout, and on_callback would read the id and position from the wrong words.
    data.uVersion = NOTIFYICON_VERSION_4;
    Shell_NotifyIconW(NIM_SETVERSION, &data);
    return {};
  }
  void icon_message(UINT mouse_message, int x, int y) {
    // open_menu returns only when the menu has closed, so the program's event for WM_RBUTTONUP
    // follows the menu. The menu works without an event handler too.
    if (mouse_message == WM_CONTEXTMENU || mouse_message == WM_RBUTTONUP) open_menu(x, y);
    if (!on_icon_) return;
    TrayIconEvent event{.id = id_, .x = x, .y = y};
    // Cases set only what differs from the event's defaults, so WM_LBUTTONUP passes it on
    // unchanged. Messages not listed, WM_CONTEXTMENU among them, give no event.
    switch (mouse_message) {
      case WM_LBUTTONDOWN: event.button_state = MouseButtonState::Down; break;
      case WM_LBUTTONUP: break;
      case WM_RBUTTONDOWN:
        event.button = MouseButton::Right;
        event.button_state = MouseButtonState::Down;
        break;
      case WM_RBUTTONUP: event.button = MouseButton::Right; break;
      case WM_MBUTTONDOWN:
        event.button = MouseButton::Middle;
        event.button_state = MouseButtonState::Down;
        break;
      case WM_MBUTTONUP: event.button = MouseButton::Middle; break;
      case WM_LBUTTONDBLCLK: event.kind = TrayIconEventKind::DoubleClick; break;
      case WM_MOUSEMOVE: event.kind = TrayIconEventKind::Move; break;
      default: return;
    }
    on_icon_(event);
  }
  // True when the command belonged to this icon's menu.
  bool command(UINT command_id) {
    auto it = commands_.find(command_id);
    if (it == commands_.end()) return false;
    if (on_menu_) on_menu_(MenuEvent{it->second});
    return true;
  }
  UINT command_of(std::string_view entry) const {
    // The map is ordered, so if two entries share an id the one with the lowest command is found.
    // Separators and submenus have no command, and 0 is free to mean "none" because numbering
    // starts above it.
    for (const auto& [command_id, id] : commands_)
      if (id == entry) return command_id;
    return 0;
  }
  std::wstring text_of(std::string_view entry) const {
    const UINT command_id = command_of(entry);
    if (command_id == 0 || !hmenu_) return {};
    wchar_t text[256] = {};
    // Gives the text as stored in the menu, with each "&" doubled by menu_text, and cut at 255
    // characters.
    const int length = GetMenuStringW(hmenu_, command_id, text, 256, MF_BYCOMMAND);
    return std::wstring(text, length > 0 ? static_cast<std::size_t>(length) : 0);
  }

 private:
  NOTIFYICONDATAW base_data() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window_.hwnd();
    data.uID = uid_;
    return data;
  }
  void later(std::function<void()> work) { window_.run_on_loop(std::move(work)); }

  void append(HMENU menu, const std::vector<MenuEntry>& entries) {
    for (const auto& entry : entries) {
      std::visit(
          [&](const auto& item) {
            using T = std::decay_t<decltype(item)>;
            if constexpr (std::is_same_v<T, Separator>) {
              AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
            } else if constexpr (std::is_same_v<T, Submenu>) {
              // Once attached with MF_POPUP, the submenu belongs to its parent. Destroying the top
              // menu destroys it too, so its handle is not kept.
              HMENU sub = CreatePopupMenu();
              append(sub, item.entries);
              AppendMenuW(menu, MF_POPUP | MF_STRING | (item.enabled ? 0 : MF_GRAYED),
                          reinterpret_cast<UINT_PTR>(sub), menu_text(item.text).c_str());
            } else {
              UINT flags = MF_STRING | (item.enabled ? 0 : MF_GRAYED);
              if constexpr (std::is_same_v<T, CheckItem>)
                flags |= item.checked ? MF_CHECKED : MF_UNCHECKED;
              const UINT command_id = next_command_++;
              commands_[command_id] = item.id;
              AppendMenuW(menu, flags, command_id, menu_text(item.text).c_str());
            }
          },
          entry);
    }
  }
  // "&" marks an access key in a menu text; the program's texts mean it literally.
  static std::wstring menu_text(const std::string& text) {
    std::wstring out;
    for (wchar_t c : wide::from_utf8(text)) {
      // "R&D" is stored as "R&&D", which the menu draws as "R&D".
      if (c == L'&') out.push_back(L'&');
      out.push_back(c);
    }
    return out;
  }
  void build_menu(const Menu& menu) {
    menu_ = menu;
    if (hmenu_) DestroyMenu(hmenu_);
    commands_.clear();
    // Icon 1 starts at 4097 and icon 2 at 8193, which leaves 4096 commands for each. Numbering
    // restarts with every build, so a command id holds only for the current menu.
    next_command_ = uid_ * 4096 + 1;  // apart from other icons' commands
    hmenu_ = CreatePopupMenu();
    append(hmenu_, menu_.entries);
  }
  void open_menu(int x, int y) {
    if (!hmenu_) return;
    // The menu closes when the user clicks elsewhere only if our window is in front.
    SetForegroundWindow(window_.hwnd());
    // Runs its own message loop until the menu closes, so queued work still gets done meanwhile.
    // The choice arrives as WM_COMMAND and goes through on_command.
    TrackPopupMenuEx(hmenu_, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, x, y, window_.hwnd(), nullptr);
    // An empty message that makes the loop turn once more; without it, the next opening of the
    // menu may close at once.
    PostMessageW(window_.hwnd(), WM_NULL, 0, 0);
  }

  MessageWindow& window_;
  UINT uid_;
  std::string id_;
  std::string tooltip_;
  TrayImage image_;
  Menu menu_;
  MenuEventHandler on_menu_;
  TrayIconEventHandler on_icon_;
  HICON hicon_ = nullptr;
  HMENU hmenu_ = nullptr;
  std::map<UINT, std::string> commands_;
  UINT next_command_ = 1;
};

TrayWin32::TrayWin32(MessageWindow& window)
    : window_(window), taskbar_created_(RegisterWindowMessageW(L"TaskbarCreated")) {
  window_.on(kTrayCallbackMessage, [this](WPARAM w, LPARAM l) { return on_callback(w, l); });
  window_.on(WM_COMMAND, [this](WPARAM w, LPARAM) { return on_command(w); });
  // 0 means the message could not be registered; icons are then not added again after a shell
  // restart.
  if (taskbar_created_ != 0)
    window_.on(taskbar_created_, [this](WPARAM, LPARAM) {
      re_add_all();
      return LRESULT{0};
    });
}

TrayWin32::~TrayWin32() {
  std::lock_guard lock(mutex_);
  icons_.clear();
}

std::expected<std::shared_ptr<TrayIcon>, std::string> TrayWin32::create_icon(
    TrayIconOptions options) {
  if (auto ok = check_tray_image(options.image); !ok) return std::unexpected(ok.error());
  if (find_icon(options.id)) return std::unexpected("tray icon " + options.id + " exists already");
  if (!window_.valid()) return std::unexpected(std::string("tray icon: no event window"));
  auto icon = std::make_shared<TrayIconWin32>(window_, next_icon_id_++, std::move(options));
  // Added to the shell before it joins icons_, so find_icon never returns a refused icon. A failed
  // attempt still uses up its number.
  if (auto added = icon->add(); !added) return std::unexpected(added.error());
  std::lock_guard lock(mutex_);
  icons_.push_back(icon);
  return icon;
}

std::shared_ptr<TrayIcon> TrayWin32::find_icon(std::string_view id) {
  std::lock_guard lock(mutex_);
  for (auto& icon : icons_)
    if (icon->id() == id) return icon;
  return nullptr;
}

void TrayWin32::deliver_icon_message(UINT icon_id, UINT mouse_message, int x, int y) {
  // Packs the values as version 4 does and returns only after the handler has run.
  SendMessageW(window_.hwnd(), kTrayCallbackMessage, MAKEWPARAM(x, y),
               MAKELPARAM(mouse_message, icon_id));
}

UINT TrayWin32::menu_command_of(std::string_view icon_id, std::string_view entry_id) {
  std::lock_guard lock(mutex_);
  for (auto& icon : icons_)
    if (icon->id() == icon_id) return icon->command_of(entry_id);
  return 0;
}

std::wstring TrayWin32::menu_text_of(std::string_view icon_id, std::string_view entry_id) {
  std::lock_guard lock(mutex_);
  for (auto& icon : icons_)
    if (icon->id() == icon_id) return icon->text_of(entry_id);
  return {};
}

// Version 4: the mouse message in the low word of lParam, the icon's id in the high
// word, the pointer's position in wParam.
LRESULT TrayWin32::on_callback(WPARAM wparam, LPARAM lparam) {
  const UINT mouse_message = LOWORD(lparam);
  const UINT uid = HIWORD(lparam);
  // The cast to short keeps the sign: on a monitor left of the primary one, the word 0xFF9C means
  // -100, not 65436.
  const int x = static_cast<short>(LOWORD(wparam));
  const int y = static_cast<short>(HIWORD(wparam));
  std::shared_ptr<TrayIconWin32> icon;
  {
    std::lock_guard lock(mutex_);
    for (auto& candidate : icons_)
      if (candidate->uid() == uid) icon = candidate;
  }
  // Called with the mutex released: the program's handler may call find_icon, which locks the same
  // mutex and would otherwise block forever.
  if (icon) icon->icon_message(mouse_message, x, y);
  return 0;
}

LRESULT TrayWin32::on_command(WPARAM wparam) {
  std::vector<std::shared_ptr<TrayIconWin32>> icons;
  {
    std::lock_guard lock(mutex_);
    icons = icons_;
  }
  // Commands differ between icons, so the first icon that knows the command ends the search.
  for (auto& icon : icons)
    if (icon->command(LOWORD(wparam))) break;
  return 0;
}

void TrayWin32::re_add_all() {
  std::vector<std::shared_ptr<TrayIconWin32>> icons;
  {
    std::lock_guard lock(mutex_);
    icons = icons_;
  }
  // Each icon is tried even when the shell refuses an earlier one. The icon and menu handles
  // belong to this process and outlive the shell's restart.
  for (auto& icon : icons) icon->show();
}

}  // namespace voxhaven::platform::win
