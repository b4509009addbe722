#pragma once
// A tray that records what the program sets on its icons, fails on request, and lets a
// test click the icon or choose menu entries through the handlers the program gave it.
// The setters may be called from any thread, as the status watcher does.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/tray.h"

namespace voxhaven::testing {

class TrayIconDouble : public platform::TrayIcon {
  std::string id_;

 public:
  explicit TrayIconDouble(platform::TrayIconOptions options)
      : id_(options.id),
        tooltip(std::move(options.tooltip)),
        image(std::move(options.image)),
        menu(std::move(options.menu)),
        on_menu_event(std::move(options.on_menu_event)),
        on_icon_event(std::move(options.on_icon_event)) {}

  const std::string& id() const override { return id_; }

  std::expected<void, std::string> set_tooltip(std::string text) override {
    std::lock_guard lock(mutex);
    ++tooltip_sets;
    if (fail_tooltip) return std::unexpected(*fail_tooltip);
    tooltip = std::move(text);
    return {};
  }
  std::expected<void, std::string> set_image(platform::TrayImage value) override {
    std::lock_guard lock(mutex);
    ++image_sets;
    if (fail_image) return std::unexpected(*fail_image);
    image = std::move(value);
    return {};
  }
  std::expected<void, std::string> set_menu(platform::Menu value) override {
    std::lock_guard lock(mutex);
    ++menu_sets;
    if (fail_menu) return std::unexpected(*fail_menu);
    menu = std::move(value);
    return {};
  }

  // What a click or a chosen entry would deliver on the event-loop thread.
  void choose(const std::string& entry_id) const {
    if (on_menu_event) on_menu_event(platform::MenuEvent{entry_id});
  }
  void send(platform::TrayIconEvent event) const {
    event.id = id_;
    if (on_icon_event) on_icon_event(event);
  }

  mutable std::mutex mutex;  // guards everything below while other threads set
  std::string tooltip;
  platform::TrayImage image;
  platform::Menu menu;
  int tooltip_sets = 0;
  int image_sets = 0;
  int menu_sets = 0;
  std::optional<std::string> fail_tooltip;
  std::optional<std::string> fail_image;
  std::optional<std::string> fail_menu;
  platform::MenuEventHandler on_menu_event;
  platform::TrayIconEventHandler on_icon_event;
};

class TrayDouble : public platform::Tray {
 public:
  std::expected<std::shared_ptr<platform::TrayIcon>, std::string> create_icon(
      platform::TrayIconOptions options) override {
    std::lock_guard lock(mutex_);
    ++creates;
    if (fail_create) return std::unexpected(*fail_create);
    auto icon = std::make_shared<TrayIconDouble>(std::move(options));
    icons_[icon->id()] = icon;
    return icon;
  }
  std::shared_ptr<platform::TrayIcon> find_icon(std::string_view id) override { return icon(id); }
  std::shared_ptr<TrayIconDouble> icon(std::string_view id) {
    std::lock_guard lock(mutex_);
    auto it = icons_.find(std::string(id));
    return it == icons_.end() ? nullptr : it->second;
  }

  bool has_host() override { return host_present; }
  platform::TrayHost host_kind() override {
    return host_present ? platform::TrayHost::StatusNotifier : platform::TrayHost::Absent;
  }
  // Answers at once while a host is present; otherwise waits for end_grace() or
  // host_arrives().
  void when_host(std::chrono::milliseconds grace, std::function<void(bool)> done) override {
    asked_grace = grace;
    if (host_present) {
      done(true);
    } else {
      waiting.push_back(std::move(done));
    }
  }
  void end_grace() { answer(false); }
  void host_arrives() {
    host_present = true;
    answer(true);
  }

  std::optional<std::string> fail_create;
  int creates = 0;
  bool host_present = true;  // false: a desktop that shows no tray icons
  std::optional<std::chrono::milliseconds> asked_grace;
  std::vector<std::function<void(bool)>> waiting;

 private:
  void answer(bool shown) {
    auto answering = std::move(waiting);
    waiting.clear();
    for (auto& done : answering) done(shown);
  }

  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<TrayIconDouble>> icons_;
};

}  // namespace voxhaven::testing
