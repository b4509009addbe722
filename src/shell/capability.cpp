/*
 * Turns a capability's permission list into a flat, sorted list of window and command pairs, and
 * answers whether a given pair is in it. A permission is first looked up as a set name in a fixed
 * table, which gives the service and its commands; failing that, it is kept if it has the shape of
 * a single command name. The resulting commands are crossed with the windows, and the constructor
 * of the result sorts them and drops repeats. The table is built on first use and then shared
 * read-only by both lookups.
 */
#include "shell/capability.h"

#include <algorithm>
#include <array>
#include <initializer_list>

namespace voxhaven {

namespace {

// One row of the table. The commands are bare names; the service is stored apart because it
// differs from the set name and is needed to build the full "plugin:<service>|<command>" form.
struct DefaultSet {
  std::string_view name;
  std::string_view service;
  std::initializer_list<std::string_view> commands;
};

// The shell's default sets. The window and webview sets hold queries only: a page
// may read its window's state but not change it.
const std::array<DefaultSet, 9>& catalogue() {
  // The array size must follow the number of rows: an extra row does not compile, while a missing
  // one leaves a blank entry with an empty name and no commands.
  static const std::array<DefaultSet, 9> sets{{
      {"core:app:default",
       "app",
       {"version", "name", "tauri_version", "identifier", "default_window_icon"}},
      {"core:event:default", "event", {"listen", "unlisten", "emit", "emit_to"}},
      {"core:image:default", "image", {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"core:menu:default", "menu", {"new",
                                     "append",
                                     "prepend",
                                     "insert",
                                     "remove",
                                     "remove_at",
                                     "items",
                                     "get",
                                     "popup",
                                     "create_default",
                                     "set_as_app_menu",
                                     "set_as_window_menu",
                                     "text",
                                     "set_text",
                                     "is_enabled",
                                     "set_enabled",
                                     "set_accelerator",
                                     "is_checked",
                                     "set_checked",
                                     "set_icon"}},
      {"core:path:default",
       "path",
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
        "is_absolute"}},
      {"core:resources:default", "resources", {"close"}},
      {"core:tray:default",
       "tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
        "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click"}},
      {"core:webview:default", "webview", {"get_all_webviews", "webview_position", "webview_size"}},
      {"core:window:default",
       "window",
       {"get_all_windows",    "scale_factor",    "inner_position",
        "outer_position",     "inner_size",      "outer_size",
        "is_fullscreen",      "is_minimized",    "is_maximized",
        "is_focused",         "is_decorated",    "is_resizable",
        "is_maximizable",     "is_minimizable",  "is_closable",
        "is_visible",         "is_enabled",      "title",
        "current_monitor",    "primary_monitor", "monitor_from_point",
        "available_monitors", "cursor_position", "theme",
        "is_always_on_top"}},
  }};
  return sets;
}

// Checks the shape, not whether such a command exists. In "plugin:app|version" the bar is at 10,
// past the 7 characters of the prefix, with text after it. "plugin:|version" (bar at 7) and
// "plugin:app|" (nothing after the bar) are refused.
bool is_command_name(std::string_view permission) {
  constexpr std::string_view kPrefix = "plugin:";
  if (!permission.starts_with(kPrefix)) return false;
  const auto bar = permission.find('|');
  return bar != std::string_view::npos && bar > kPrefix.size() && bar + 1 < permission.size();
}

}  // namespace

// Sorting has to come first, since unique removes equal neighbours and would miss repeats that lie
// apart.
ResolvedGrants::ResolvedGrants(std::vector<Grant> grants) : grants_(std::move(grants)) {
  std::ranges::sort(grants_);
  const auto [first, last] = std::ranges::unique(grants_);
  grants_.erase(first, last);
}

// Window and command must match within the same grant; a command granted to another window does
// not count. With no grants the answer is false.
bool ResolvedGrants::allows(std::string_view window, std::string_view command) const {
  return std::ranges::any_of(grants_, [&](const Grant& grant) {
    return grant.window == window && grant.command == command;
  });
}

// The views point at string literals in the table, so they stay valid after the call.
std::vector<std::string_view> default_set_commands(std::string_view set_name) {
  for (const DefaultSet& set : catalogue()) {
    if (set.name == set_name) return {set.commands.begin(), set.commands.end()};
  }
  return {};
}

ResolvedGrants resolve_grants(const Capability& capability) {
  std::vector<std::string> commands;
  for (const std::string& permission : capability.permissions) {
    const auto set =
        std::ranges::find(catalogue(), std::string_view(permission), &DefaultSet::name);
    if (set != catalogue().end()) {
      for (std::string_view command : set->commands) {
        // For "core:app:default" the service is "app", so "version" becomes "plugin:app|version",
        // the same form as a permission that names one command.
        commands.push_back("plugin:" + std::string(set->service) + "|" + std::string(command));
      }
    } else if (is_command_name(permission)) {
      commands.push_back(permission);
    }
  }
  // Every window gets every command: 2 windows and 3 commands make 6 grants. A capability without
  // windows grants nothing.
  std::vector<Grant> grants;
  for (const std::string& window : capability.windows) {
    for (const std::string& command : commands) grants.push_back({window, command});
  }
  return ResolvedGrants(std::move(grants));
}

}  // namespace voxhaven
