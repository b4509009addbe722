#pragma once
// JSON forms of the program's records: every field written under its own name in
// declared order, absent optional values as null. Settings are read back from the
// settings text or from a command argument, in object or positional form.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "settings/app_config.h"
#include "engine/active_source.h"
#include "engine/devices.h"
#include "engine/engine_config.h"
#include "engine/shared_status.h"
#include "json/json_writer.h"
#include "settings/setup_hints.h"
#include "settings/vbcable_status.h"

namespace voxhaven {

void write_json(JsonWriter& out, const audio::EngineConfig& engine);
void write_json(JsonWriter& out, const Keybinds& keybinds);
void write_json(JsonWriter& out, const AppConfig& config);
void write_json(JsonWriter& out, audio::ActiveSource source);
void write_json(JsonWriter& out, const audio::EngineStatus& status);
void write_json(JsonWriter& out, const audio::DeviceInfo& device);
void write_json(JsonWriter& out, std::span<const audio::DeviceInfo> devices);
void write_json(JsonWriter& out, const VbCableStatus& status);
void write_json(JsonWriter& out, const SetupHints& hints);

// Compact form: command results and event payloads.
template <typename Record>
std::string to_json(const Record& record) {
  JsonWriter out;
  write_json(out, record);
  return out.take();
}
inline std::string to_json(const std::vector<audio::DeviceInfo>& devices) {
  JsonWriter out;
  write_json(out, std::span<const audio::DeviceInfo>(devices));
  return out.take();
}

// Pretty form: the settings file.
std::string to_pretty_json(const AppConfig& config);

// The settings text as written: a repeated key is an error, and keys are met in text
// order. Only JSON whitespace may surround the value; a byte-order mark may not.
std::expected<AppConfig, std::string> app_config_from_text(std::string_view text);

// Command arguments, already parsed by the desktop framework.
std::expected<audio::EngineConfig, std::string> engine_config_from_argument(
    const nlohmann::json& value);
std::expected<Keybinds, std::string> keybinds_from_argument(const nlohmann::json& value);
// "priority" or {"priority": null}, and so on for the four names.
std::expected<audio::ActiveSource, std::string> active_source_from_argument(
    const nlohmann::json& value);

}  // namespace voxhaven
