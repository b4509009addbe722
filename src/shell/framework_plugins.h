#pragma once
// Host-side services the page may call as "plugin:{name}|{command}": the program's
// version, process exit and restart, and opening web addresses in the user's browser.
// Event listening lives in the shell itself, beside the listener table it keeps.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "shell/app_builder.h"

namespace voxhaven {

// "plugin:app|version" answers `version`.
Plugin app_plugin(std::string version);

// "plugin:process|exit" {"code": n} ends the program with n (0 when absent);
// "plugin:process|restart" starts it afresh.
Plugin process_plugin();

// Opens one address with the user's browser, e.g. through xdg-open.
using OpenAddress = std::function<std::expected<void, std::string>(const std::string& url)>;

// "plugin:shell|open" {"path": url}: http and https addresses only.
Plugin shell_plugin(OpenAddress open);

// True for an absolute http:// or https:// address with a host and no whitespace or
// control characters; the scheme is matched without regard to case.
bool is_web_address(std::string_view url);

}  // namespace voxhaven
