#pragma once
// Opens a web address in the user's browser through the shell (ShellExecuteW "open").
// Callers pass only addresses that is_web_address accepts.

#include <expected>
#include <string>

namespace voxhaven::platform {

std::expected<void, std::string> open_web_address(const std::string& url);

}  // namespace voxhaven::platform
