#include "settings/records_json.h"

#include <array>

#include <nlohmann/json.hpp>

#include "json/json_reader.h"

namespace voxhaven {

using audio::ActiveSource;
using audio::DeviceInfo;
using audio::EngineConfig;
using audio::EngineStatus;
using json::Field;
using json::Node;
using json::Origin;
using json::Status;

// Writing

namespace {

void write_strings(JsonWriter& out, const std::vector<std::string>& texts) {
  out.begin_array();
  for (const auto& text : texts) out.string(text);
  out.end_array();
}

template <typename Number>
std::optional<std::uint64_t> widen(const std::optional<Number>& value) {
  if (!value) return std::nullopt;
  return *value;
}

}  // namespace

void write_json(JsonWriter& out, const EngineConfig& engine) {
  out.begin_object();
  out.key("priority_input_id").string(engine.priority_input_id);
  out.key("secondary_input_id").string(engine.secondary_input_id);
  out.key("output_id").string(engine.output_id);
  out.key("threshold").float32(engine.threshold);
  out.key("hold_ms").unsigned_integer(engine.hold_ms);
  out.key("crossfade_ms").unsigned_integer(engine.crossfade_ms);
  out.key("output_gain").float32(engine.output_gain);
  out.key("exclusive").boolean(engine.exclusive);
  out.key("priority_volume").float32(engine.priority_volume);
  out.key("secondary_volume").float32(engine.secondary_volume);
  out.key("output_volume").float32(engine.output_volume);
  out.key("priority_boost_db").float32(engine.priority_boost_db);
  out.key("secondary_boost_db").float32(engine.secondary_boost_db);
  out.key("output_boost_db").float32(engine.output_boost_db);
  out.end_object();
}

void write_json(JsonWriter& out, const Keybinds& keybinds) {
  out.begin_object();
  out.key("toggle_engine").string(keybinds.toggle_engine);
  out.key("show_window").string(keybinds.show_window);
  out.end_object();
}

void write_json(JsonWriter& out, const AppConfig& config) {
  out.begin_object();
  out.key("engine");
  write_json(out, config.engine);
  out.key("start_minimized").boolean(config.start_minimized);
  out.key("auto_start_engine").boolean(config.auto_start_engine);
  out.key("start_with_windows").boolean(config.start_with_windows);
  out.key("minimize_to_tray").boolean(config.minimize_to_tray);
  out.key("keybinds");
  write_json(out, config.keybinds);
  out.end_object();
}

void write_json(JsonWriter& out, ActiveSource source) {
  out.string(audio::active_source_name(source));
}

void write_json(JsonWriter& out, const EngineStatus& status) {
  out.begin_object();
  out.key("running").boolean(status.running);
  out.key("active_source");
  write_json(out, status.active_source);
  out.key("priority_level").float32(status.priority_level);
  out.key("secondary_level").float32(status.secondary_level);
  out.key("output_level").float32(status.output_level);
  out.key("priority_gate").boolean(status.priority_gate);
  out.key("error").optional_string(status.error);
  out.key("warning").optional_string(status.warning);
  out.key("priority_connected").boolean(status.priority_connected);
  out.key("secondary_connected").boolean(status.secondary_connected);
  out.key("output_connected").boolean(status.output_connected);
  out.key("sample_rate").optional_unsigned(widen(status.sample_rate));
  out.key("frames_processed").unsigned_integer(status.frames_processed);
  out.end_object();
}

void write_json(JsonWriter& out, const DeviceInfo& device) {
  out.begin_object();
  out.key("id").string(device.id);
  out.key("name").string(device.name);
  out.key("is_default").boolean(device.is_default);
  out.key("is_virtual").boolean(device.is_virtual);
  out.key("max_channels").optional_unsigned(widen(device.max_channels));
  out.key("sample_rate").optional_unsigned(widen(device.sample_rate));
  out.end_object();
}

void write_json(JsonWriter& out, std::span<const DeviceInfo> devices) {
  out.begin_array();
  for (const auto& device : devices) write_json(out, device);
  out.end_array();
}

void write_json(JsonWriter& out, const VbCableStatus& status) {
  out.begin_object();
  out.key("installed").boolean(status.installed);
  out.key("bundled").boolean(status.bundled);
  out.key("setup_path").optional_string(status.setup_path);
  out.key("detected_devices");
  write_strings(out, status.detected_devices);
  out.key("attribution").string(status.attribution);
  out.key("license_url").string(status.license_url);
  out.key("origin_url").string(status.origin_url);
  out.key("note").string(status.note);
  out.key("next_steps");
  write_strings(out, status.next_steps);
  out.key("awaiting_reboot").boolean(status.awaiting_reboot);
  out.end_object();
}

void write_json(JsonWriter& out, const SetupHints& hints) {
  out.begin_object();
  out.key("has_virtual_output").boolean(hints.has_virtual_output);
  out.key("virtual_outputs");
  write_json(out, std::span<const DeviceInfo>(hints.virtual_outputs));
  out.key("tip").string(hints.tip);
  out.end_object();
}

std::string to_pretty_json(const AppConfig& config) {
  JsonWriter out(JsonWriter::Style::Pretty);
  write_json(out, config);
  return out.take();
}

// Reading

namespace {

constexpr bool kRequired = true;
constexpr bool kDefaulted = false;

auto text_field(std::string& target) {
  return [&target](const Node& value) { return json::read_string(value, target); };
}
auto bool_field(bool& target) {
  return [&target](const Node& value) { return json::read_bool(value, target); };
}
auto u64_field(std::uint64_t& target) {
  return [&target](const Node& value) { return json::read_u64(value, target); };
}
auto f32_field(float& target) {
  return [&target](const Node& value) { return json::read_f32(value, target); };
}

Status read_engine(const Node& value, Origin origin, EngineConfig& engine) {
  const std::array<Field, 14> fields{{
      {"priority_input_id", kRequired, text_field(engine.priority_input_id)},
      {"secondary_input_id", kRequired, text_field(engine.secondary_input_id)},
      {"output_id", kRequired, text_field(engine.output_id)},
      {"threshold", kRequired, f32_field(engine.threshold)},
      {"hold_ms", kRequired, u64_field(engine.hold_ms)},
      {"crossfade_ms", kRequired, u64_field(engine.crossfade_ms)},
      {"output_gain", kDefaulted, f32_field(engine.output_gain)},
      {"exclusive", kRequired, bool_field(engine.exclusive)},
      {"priority_volume", kDefaulted, f32_field(engine.priority_volume)},
      {"secondary_volume", kDefaulted, f32_field(engine.secondary_volume)},
      {"output_volume", kDefaulted, f32_field(engine.output_volume)},
      {"priority_boost_db", kDefaulted, f32_field(engine.priority_boost_db)},
      {"secondary_boost_db", kDefaulted, f32_field(engine.secondary_boost_db)},
      {"output_boost_db", kDefaulted, f32_field(engine.output_boost_db)},
  }};
  return json::read_record(value, origin, "EngineConfig", fields);
}

Status read_keybinds(const Node& value, Origin origin, Keybinds& keybinds) {
  const std::array<Field, 2> fields{{
      {"toggle_engine", kRequired, text_field(keybinds.toggle_engine)},
      {"show_window", kRequired, text_field(keybinds.show_window)},
  }};
  return json::read_record(value, origin, "Keybinds", fields);
}

Status read_app_config(const Node& value, Origin origin, AppConfig& config) {
  const std::array<Field, 6> fields{{
      {"engine", kRequired,
       [&](const Node& engine) { return read_engine(engine, origin, config.engine); }},
      {"start_minimized", kDefaulted, bool_field(config.start_minimized)},
      {"auto_start_engine", kDefaulted, bool_field(config.auto_start_engine)},
      {"start_with_windows", kDefaulted, bool_field(config.start_with_windows)},
      {"minimize_to_tray", kDefaulted, bool_field(config.minimize_to_tray)},
      {"keybinds", kDefaulted,
       [&](const Node& keybinds) { return read_keybinds(keybinds, origin, config.keybinds); }},
  }};
  return json::read_record(value, origin, "AppConfig", fields);
}

// Runs `read` over a fresh record holding the defaults; a failed read gives nothing.
template <typename Record, typename Reader>
std::expected<Record, std::string> read_whole(const json::Result<Node>& value, Origin origin,
                                              Reader read) {
  if (!value) return std::unexpected(value.error());
  Record record;
  if (auto status = read(*value, origin, record); !status) {
    return std::unexpected(status.error());
  }
  return record;
}

constexpr std::array<ActiveSource, 4> kSources{ActiveSource::Priority, ActiveSource::Secondary,
                                                ActiveSource::Silence, ActiveSource::Stopped};

std::expected<ActiveSource, std::string> source_named(const std::string& name) {
  for (const auto source : kSources) {
    if (audio::active_source_name(source) == name) return source;
  }
  return std::unexpected("unknown variant `" + name +
                         "`, expected one of `priority`, `secondary`, `silence`, `stopped`");
}

}  // namespace

std::expected<AppConfig, std::string> app_config_from_text(std::string_view text) {
  return read_whole<AppConfig>(json::parse_text(text), Origin::Text, read_app_config);
}

std::expected<EngineConfig, std::string> engine_config_from_argument(const nlohmann::json& value) {
  return read_whole<EngineConfig>(json::from_argument(value), Origin::Argument, read_engine);
}

std::expected<Keybinds, std::string> keybinds_from_argument(const nlohmann::json& value) {
  return read_whole<Keybinds>(json::from_argument(value), Origin::Argument, read_keybinds);
}

std::expected<ActiveSource, std::string> active_source_from_argument(const nlohmann::json& value) {
  if (value.is_string()) return source_named(value.get_ref<const std::string&>());
  if (value.is_object()) {
    if (value.size() != 1) {
      return std::unexpected("invalid value: map, expected map with a single key");
    }
    const auto entry = value.begin();
    auto source = source_named(entry.key());
    if (!source) return source;
    if (!entry.value().is_null()) {
      auto found = json::from_argument(entry.value());
      if (!found) return std::unexpected(found.error());
      return std::unexpected(json::invalid_type(*found, "null"));
    }
    return source;
  }
  auto found = json::from_argument(value);
  if (!found) return std::unexpected(found.error());
  return std::unexpected(json::invalid_type(*found, "string or map"));
}

}  // namespace voxhaven
