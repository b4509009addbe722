/*
 * Writes the program's records as JSON and reads the settings records back. For the settings, one
 * visit_fields list per record drives both directions: the writer visits it to emit keys and
 * values, the reader visits it to build the field table that json::read_record fills from. Nested
 * records re-enter the same templates, so a config is handled by one recursion over its engine and
 * keybinds. Status and device records are written by hand, key by key. Parse and type failures
 * travel up unchanged as error strings.
 */
#include "settings/records_json.h"

#include <array>
#include <concepts>
#include <type_traits>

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

// An empty list becomes an empty array, not null.
void write_strings(JsonWriter& out, const std::vector<std::string>& texts) {
  out.begin_array();
  for (const auto& text : texts) out.string(text);
  out.end_array();
}

// An absent value stays absent, so it is written as null and not as 0.
template <typename Number>
std::optional<std::uint64_t> widen(const std::optional<Number>& value) {
  if (!value) return std::nullopt;
  return *value;
}

// The settings records' fields, each named once, in declared order: the writer and
// the reader walk the same lists. `Record` is the record, const or not.
constexpr bool kRequired = true;
// The flag matters to the reader alone: the writer ignores it, so a defaulted field is still
// written out.
constexpr bool kDefaulted = false;

// Record is deduced as const EngineConfig when writing and as plain EngineConfig when reading,
// hence the remove_const_t in the constraint; the visitor gets read-only or writable members to
// match. The order of the lines is part of the format: swapping two of them changes the key order
// and the meaning of positional input.
template <typename Record, typename Visit>
requires std::same_as<std::remove_const_t<Record>, EngineConfig>
void visit_fields(Record& engine, Visit&& field) {
  field("priority_input_id", kRequired, engine.priority_input_id);
  field("secondary_input_id", kRequired, engine.secondary_input_id);
  field("output_id", kRequired, engine.output_id);
  field("threshold", kRequired, engine.threshold);
  field("hold_ms", kRequired, engine.hold_ms);
  field("crossfade_ms", kRequired, engine.crossfade_ms);
  field("output_gain", kDefaulted, engine.output_gain);
  field("exclusive", kRequired, engine.exclusive);
  field("priority_volume", kDefaulted, engine.priority_volume);
  field("secondary_volume", kDefaulted, engine.secondary_volume);
  field("output_volume", kDefaulted, engine.output_volume);
  field("priority_boost_db", kDefaulted, engine.priority_boost_db);
  field("secondary_boost_db", kDefaulted, engine.secondary_boost_db);
  field("output_boost_db", kDefaulted, engine.output_boost_db);
}

template <typename Record, typename Visit>
requires std::same_as<std::remove_const_t<Record>, Keybinds>
void visit_fields(Record& keybinds, Visit&& field) {
  field("toggle_engine", kRequired, keybinds.toggle_engine);
  field("show_window", kRequired, keybinds.show_window);
}

// The keybinds may be left out as a whole, but once given they must hold both of their texts,
// because their own list marks both as required.
template <typename Record, typename Visit>
requires std::same_as<std::remove_const_t<Record>, AppConfig>
void visit_fields(Record& config, Visit&& field) {
  field("engine", kRequired, config.engine);
  field("start_minimized", kDefaulted, config.start_minimized);
  field("auto_start_engine", kDefaulted, config.auto_start_engine);
  field("start_with_windows", kDefaulted, config.start_with_windows);
  field("minimize_to_tray", kDefaulted, config.minimize_to_tray);
  field("keybinds", kDefaulted, config.keybinds);
}

void write_value(JsonWriter& out, const std::string& text) { out.string(text); }
void write_value(JsonWriter& out, bool value) { out.boolean(value); }
void write_value(JsonWriter& out, std::uint64_t value) { out.unsigned_integer(value); }
void write_value(JsonWriter& out, float value) { out.float32(value); }
// Takes the nested records: for the four plain types above, the ordinary overloads win over a
// template that fits equally well. A member of another number type also lands here rather than
// being converted to one of them.
template <typename Record>
void write_value(JsonWriter& out, const Record& record) {
  write_json(out, record);
}

// A nested record goes through write_value and write_json and arrives back here, opening its
// object as the value of the key just written.
template <typename Record>
void write_settings_record(JsonWriter& out, const Record& record) {
  out.begin_object();
  visit_fields(record, [&out](std::string_view name, bool, const auto& value) {
    out.key(name);
    write_value(out, value);
  });
  out.end_object();
}

}  // namespace

void write_json(JsonWriter& out, const EngineConfig& engine) { write_settings_record(out, engine); }

void write_json(JsonWriter& out, const Keybinds& keybinds) { write_settings_record(out, keybinds); }

void write_json(JsonWriter& out, const AppConfig& config) { write_settings_record(out, config); }

// Written as a bare string, using the same name table that source_named compares against when
// reading.
void write_json(JsonWriter& out, ActiveSource source) {
  out.string(audio::active_source_name(source));
}

// No reader shares this list, so a member added to the record appears in the JSON once it is given
// a line here.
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

// The scalar readers ignore the origin; they take it so that the field callbacks can call one
// signature for scalars and records alike.
Status read_value(const Node& value, Origin, std::string& out) {
  return json::read_string(value, out);
}
Status read_value(const Node& value, Origin, bool& out) { return json::read_bool(value, out); }
Status read_value(const Node& value, Origin, std::uint64_t& out) {
  return json::read_u64(value, out);
}
Status read_value(const Node& value, Origin, float& out) { return json::read_f32(value, out); }

constexpr std::string_view record_name(const EngineConfig&) { return "EngineConfig"; }
constexpr std::string_view record_name(const Keybinds&) { return "Keybinds"; }
constexpr std::string_view record_name(const AppConfig&) { return "AppConfig"; }

// The constraint admits the types that have a record_name, which is also the name handed to
// read_record.
template <typename Record>
requires requires(Record& record) { record_name(record); }
Status read_value(const Node& value, Origin origin, Record& record) {
  std::vector<Field> fields;
  visit_fields(record, [&](std::string_view name, bool required, auto& member) {
    // Nothing is read yet; the callbacks run inside read_record, after the visitor has returned.
    // Capturing the member by reference is sound because it belongs to the caller's record, while
    // the origin is copied.
    fields.push_back({name, required, [&member, origin](const Node& node) {
                        return read_value(node, origin, member);
                      }});
  });
  return json::read_record(value, origin, record_name(record), fields);
}

// Reads over a fresh record holding the defaults; a failed read gives nothing.
template <typename Record>
std::expected<Record, std::string> read_whole(const json::Result<Node>& value, Origin origin) {
  // A parse error is passed on as it is, so callers see one kind of error for bad syntax and bad
  // content.
  if (!value) return std::unexpected(value.error());
  Record record;
  if (auto status = read_value(*value, origin, record); !status) {
    return std::unexpected(status.error());
  }
  return record;
}

// A new source needs an entry here and a mention in the error text of source_named, which spells
// the names out by hand.
constexpr std::array<ActiveSource, 4> kSources{ActiveSource::Priority, ActiveSource::Secondary,
                                               ActiveSource::Silence, ActiveSource::Stopped};

// The comparison is exact, with no trimming or case folding: "Priority" is refused as an unknown
// variant.
std::expected<ActiveSource, std::string> source_named(const std::string& name) {
  for (const auto source : kSources) {
    if (audio::active_source_name(source) == name) return source;
  }
  return std::unexpected("unknown variant `" + name +
                         "`, expected one of `priority`, `secondary`, `silence`, `stopped`");
}

}  // namespace

// One bad part costs the whole config, and load_config then falls back to the defaults.
std::expected<AppConfig, std::string> app_config_from_text(std::string_view text) {
  return read_whole<AppConfig>(json::parse_text(text), Origin::Text);
}

// The value is already parsed, and a parsed object holds one value per key, so a repeated key can
// no longer be noticed here.
std::expected<EngineConfig, std::string> engine_config_from_argument(const nlohmann::json& value) {
  return read_whole<EngineConfig>(json::from_argument(value), Origin::Argument);
}

std::expected<Keybinds, std::string> keybinds_from_argument(const nlohmann::json& value) {
  return read_whole<Keybinds>(json::from_argument(value), Origin::Argument);
}

// Examples: "silence" and {"silence": null} both give Silence, {"silence": 1} is a type error, and
// {} fails on the key count.
std::expected<ActiveSource, std::string> active_source_from_argument(const nlohmann::json& value) {
  // get_ref throws when the type differs, so the is_string test has to come first.
  if (value.is_string()) return source_named(value.get_ref<const std::string&>());
  if (value.is_object()) {
    // This also protects the code below: in an empty object, begin() would point at no entry to
    // take a key from.
    if (value.size() != 1) {
      return std::unexpected("invalid value: map, expected map with a single key");
    }
    const auto entry = value.begin();
    auto source = source_named(entry.key());
    // The name is judged before its value, so {"loud": 5} reports the unknown variant and not the
    // number.
    if (!source) return source;
    if (!entry.value().is_null()) {
      // Converted just so that invalid_type can describe what was found; if the conversion itself
      // fails, its error is given instead.
      auto found = json::from_argument(entry.value());
      if (!found) return std::unexpected(found.error());
      return std::unexpected(json::invalid_type(*found, "null"));
    }
    return source;
  }
  // Null, booleans, numbers and arrays end up here, and each path below returns an error.
  auto found = json::from_argument(value);
  if (!found) return std::unexpected(found.error());
  return std::unexpected(json::invalid_type(*found, "string or map"));
}

}  // namespace voxhaven
