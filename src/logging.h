#pragma once
// Log targets are spdlog loggers named by the module path of the emitting code.
// Every logger writes through one shared sink, so set-up and tests can change the
// destination and format of all of them at once.

#include <memory>
#include <string_view>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

namespace voxhaven::logging {

inline constexpr std::string_view kApp = "quellora_voxhaven";
inline constexpr std::string_view kEngine = "quellora_voxhaven::audio::engine";
inline constexpr std::string_view kTrayUi = "quellora_voxhaven::tray_ui";
inline constexpr std::string_view kHotkeys = "quellora_voxhaven::hotkeys";
inline constexpr std::string_view kCrashReport = "quellora_voxhaven::crash_report";

// The logger of a target, created on first use. Safe from any thread.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// Adds or removes a destination of every logger (tests capture lines this way).
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

}  // namespace voxhaven::logging
