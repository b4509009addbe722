#pragma once
// The desktop shell on GTK 3 and WebKitGTK 4.1: opens the manifest's windows with
// the page served from the stored assets, routes the page's calls, delivers events,
// keeps the managed state and runs the event loop. gtk_init must have run.

#include <expected>
#include <functional>
#include <filesystem>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <webkit2/webkit2.h>

#include "shell/manifest.h"
#include "shell/app_builder.h"
#include "shell/app_handle.h"
#include "shell/ipc_request.h"

namespace voxhaven::gtk {

class MainWindow;

inline constexpr std::string_view kPageScheme = "voxhaven";
inline constexpr std::string_view kPageOrigin = ipc::kPageOrigin;
inline constexpr std::string_view kIpcScheme = "ipc";

// Opens a web address in the user's browser.
using BrowserOpener = std::function<std::expected<void, std::string>(const std::string& url)>;

struct ShellOptions {
  // Accept WebKitWebDriver sessions that drive window "main".
  bool automation = false;
  std::filesystem::path resource_dir;
  // Where web addresses that the page navigates to go; xdg-open when empty.
  BrowserOpener open_in_browser;
};

// Why running failed: set-up handler errors are reported apart from the rest.
struct RunError {
  bool in_setup = false;
  std::string message;
};

class Shell final : public AppHandle, public std::enable_shared_from_this<Shell> {
 public:
  static std::shared_ptr<Shell> create(AppBuilder builder, Manifest manifest, ShellOptions options);
  ~Shell() override;

  // Opens the windows created at start, then runs the set-up handler once.
  std::expected<void, RunError> open();
  // open(), then the event loop until exit() or the last window closes.
  std::expected<int, RunError> run();

  std::shared_ptr<Window> get_window(std::string_view label) override;
  void emit(std::string_view event, std::string payload_json) override;
  StateManager& states() override { return *builder_.states(); }
  platform::Tray& tray() override { return *tray_; }
  platform::ShortcutService& shortcuts() override { return *shortcuts_; }
  std::optional<WindowIcon> default_window_icon() const override;
  std::filesystem::path resource_dir() const override { return options_.resource_dir; }
  void exit(int code) override;
  std::string restart() override;

  bool exit_requested() const { return exit_code_.has_value(); }
  std::optional<int> exit_code() const { return exit_code_; }
  WebKitWebContext* web_context() const { return context_; }
  WebKitWebView* web_view(std::string_view label) const;

  // Used by the scheme handlers and the windows.
  void serve_page(WebKitURISchemeRequest* request);
  void serve_ipc(WebKitURISchemeRequest* request);
  void window_event(MainWindow& window, WindowEvent& event);
  void page_started(MainWindow& window);
  // Whether the window may go to `uri`; a web address goes to the browser instead.
  bool allow_navigation(MainWindow& window, std::string_view uri, bool new_window);

 private:
  Shell(AppBuilder builder, Manifest manifest, ShellOptions options);
  void dispatch(Invoke& call);
  bool event_plugin(std::string_view command, Invoke& call);
  void deliver(const std::string& event, const std::string& payload_json);
  ChannelSender channel_sender(std::string window);
  void deliver_channel(const std::string& window, std::uint64_t page, std::uint32_t id,
                       const nlohmann::json& message);
  MainWindow* window_of(WebKitWebView* view) const;
  WebKitWebView* automation_view();

  AppBuilder builder_;
  Manifest manifest_;
  ShellOptions options_;
  WebKitWebContext* context_ = nullptr;
  std::vector<std::shared_ptr<MainWindow>> windows_;
  // window label -> event name -> listener ids of its page
  std::map<std::string, std::map<std::string, std::vector<std::uint32_t>>, std::less<>> listeners_;
  // window label -> pages loaded so far; channel messages go only to the calling page
  std::map<std::string, std::uint64_t, std::less<>> page_loads_;
  GMainLoop* loop_ = nullptr;
  std::optional<int> exit_code_;
  bool opened_ = false;
  std::unique_ptr<platform::Tray> tray_;
  std::unique_ptr<platform::ShortcutService> shortcuts_;
};

}  // namespace voxhaven::gtk
