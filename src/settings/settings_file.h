#pragma once
// The settings file: "config.json" in the per-user data folder, holding the pretty
// JSON form of one AppConfig.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include "settings/app_config.h"

namespace voxhaven {

// The settings file's path; creates the data folder (and its parents) on every call.
// Errors: "Could not resolve config directory", "Create config dir: {error}".
std::expected<std::filesystem::path, std::string> config_path();

// Far above any real settings file (about a kilobyte), far below what would hurt.
inline constexpr std::size_t kMaxSettingsFileBytes = 1024 * 1024;

// The stored settings, or the defaults when the file is missing, unreadable or not a
// valid AppConfig in every part. Never fails, never merges. Only a regular file of at
// most kMaxSettingsFileBytes is read; anything else (a device, a pipe, a folder, a
// larger file) or a read error is logged at WARN with the reason, and left in place.
// Removes the temporaries of saves that were killed.
AppConfig load_config();

// Replaces the file with `config`, through a temporary file in the same folder that is
// synced and renamed over it, so a crash never leaves a torn file.
// Settings whose text would exceed kMaxSettingsFileBytes are refused and nothing is
// written: the file on disk always loads again.
// Errors: those of config_path, "Write config: {error}".
std::expected<void, std::string> save_config(const AppConfig& config);

}  // namespace voxhaven
