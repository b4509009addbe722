#pragma once
// Opening a web address in the user's browser through xdg-open.

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace voxhaven {

// Starts a program with its arguments without waiting (process::spawn_detached).
using SpawnProgram = std::function<std::expected<void, std::string>(
    const std::string& program, const std::vector<std::string>& args)>;

// The text when xdg-open cannot be found: what is missing and which package brings it.
inline constexpr std::string_view kXdgOpenMissing =
    "xdg-open was not found; install the package xdg-utils to open web pages";

// Starts `xdg-open url`. A missing xdg-open is answered with kXdgOpenMissing, any other
// failure with the system's text.
std::expected<void, std::string> open_with_xdg_open(const std::string& url,
                                                    const SpawnProgram& spawn);

}  // namespace voxhaven
