/*
 * Stands in for the running application, so a test can drive code written against AppHandle and
 * then inspect the public fields. The handle owns its window, state, tray and shortcut objects and
 * hands out those same objects, so whatever a test sets up in them is what the code under test
 * meets. Exit and restart requests are just recorded, and the process carries on.
 */
#pragma once
// An application handle that records what handlers ask of it.

#include <string>
#include <utility>
#include <vector>

#include "shell/app_handle.h"
#include "shortcut_service_double.h"
#include "tray_double.h"

namespace voxhaven::testing {

class WindowDouble : public Window {
 public:
  std::string_view label() const override { return "main"; }
  std::expected<void, std::string> show() override { return set(true); }
  std::expected<void, std::string> hide() override { return set(false); }
  std::expected<void, std::string> set_focus() override { return {}; }
  bool is_visible() const override { return visible; }

  bool visible = true;
  std::optional<std::string> fail;  // every show/hide fails with this text
  int calls = 0;

 private:
  // Counts the call before the failure check: with fail set, hide() on a visible window leaves
  // calls at 1 and visible still true.
  std::expected<void, std::string> set(bool v) {
    ++calls;
    if (fail) return std::unexpected(*fail);
    visible = v;
    return {};
  }
};

class AppHandleDouble : public AppHandle {
 public:
  std::shared_ptr<Window> get_window(std::string_view label) override {
    return label == "main" ? window : nullptr;
  }
  void emit(std::string_view event, std::string payload) override {
    emitted.emplace_back(std::string(event), std::move(payload));
  }
  StateManager& states() override { return state_manager; }
  platform::Tray& tray() override { return tray_double; }
  platform::ShortcutService& shortcuts() override { return shortcut_double; }
  std::optional<WindowIcon> default_window_icon() const override { return icon; }
  std::filesystem::path resource_dir() const override { return "/resources"; }
  void exit(int code) override { exit_code = code; }
  std::string restart() override {
    ++restarts;
    return "restart refused by the double";
  }

  std::shared_ptr<WindowDouble> window = std::make_shared<WindowDouble>();
  StateManager state_manager;
  TrayDouble tray_double;
  ShortcutServiceDouble shortcut_double;
  std::optional<WindowIcon> icon;
  std::vector<std::pair<std::string, std::string>> emitted;
  // Empty until exit is called, which tells exit(0) apart from no exit.
  std::optional<int> exit_code;
  int restarts = 0;
};

}  // namespace voxhaven::testing
