/*
 * Turns a command name and the payload sent with it into typed values. The name is matched first,
 * and the resulting id then selects which reader runs over the JSON arguments. Readers stop at the
 * first value they cannot use and wrap its error with the key and command name, so a caller gets
 * either complete arguments or one finished error text.
 */
#include "app/command_args.h"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "json/json_reader.h"
#include "settings/records_json.h"

namespace voxhaven {
namespace {

// Indexed by the numeric value of CommandId, so the order must follow the enum exactly: StopEngine
// is 5, and entry 5 is "stop_engine". A new command needs its entry at the same position in both.
constexpr std::array<std::string_view, 14> kNames{
    "get_config",           "get_status",
    "list_inputs",          "list_outputs",
    "start_engine",         "stop_engine",
    "set_app_prefs",        "set_engine_config",
    "get_setup_hints",      "install_vbcable",
    "get_vbcable_status",   "open_vb_cable_page",
    "get_default_keybinds", "get_active_source_label"};

constexpr std::size_t index(CommandId id) { return static_cast<std::size_t>(id); }

// Compares the whole name with the one or two commands that share its length; `b` stays empty
// where a length belongs to a single command.
std::optional<CommandId> either(std::string_view name, CommandId a,
                                std::optional<CommandId> b = {}) {
  if (name == kNames[index(a)]) return a;
  if (b && name == kNames[index(*b)]) return b;
  return std::nullopt;
}

// The value under `key` when the arguments are a JSON object holding it.
const nlohmann::json* member(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

std::string bytes_payload(std::string_view command, std::string_view key) {
  return invalid_args(key, command,
                      "command " + std::string(command) + " expected a value for key " +
                          std::string(key) + " but the IPC call used a bytes payload");
}

// Absent or null: not given. Otherwise true or false, or the call fails.
std::expected<std::optional<bool>, std::string> optional_flag(const nlohmann::json& args,
                                                              const char* key,
                                                              std::string_view command) {
  // Null counts as not given here, whereas required() below passes a null on to its reader.
  const nlohmann::json* value = member(args, key);
  if (!value || value->is_null()) return std::nullopt;
  auto node = json::from_argument(*value);
  if (!node) return std::unexpected(invalid_args(key, command, node.error()));
  bool flag = false;
  if (auto read = json::read_bool(*node, flag); !read)
    return std::unexpected(invalid_args(key, command, read.error()));
  return flag;
}

// Only an absent key gives the missing-key text. Arguments that are not a JSON object count as
// lacking it too, since member() finds nothing in them.
template <typename Record, typename Reader>
std::expected<Record, std::string> required(const nlohmann::json& args, const char* key,
                                            std::string_view command, Reader read) {
  const nlohmann::json* value = member(args, key);
  if (!value)
    return std::unexpected(invalid_args(
        key, command,
        "command " + std::string(command) + " missing required key " + std::string(key)));
  auto record = read(*value);
  if (!record) return std::unexpected(invalid_args(key, command, record.error()));
  return std::move(*record);
}

std::expected<CommandArgs, std::string> read_app_prefs(const nlohmann::json& args) {
  constexpr std::string_view command = "set_app_prefs";
  AppPrefsArgs prefs;
  // Table order: the first argument that cannot be read is the one reported.
  for (auto [key, slot] : {std::pair{"auto_start_engine", &prefs.auto_start_engine},
                           std::pair{"start_minimized", &prefs.start_minimized},
                           std::pair{"start_with_windows", &prefs.start_with_windows},
                           std::pair{"minimize_to_tray", &prefs.minimize_to_tray}}) {
    auto flag = optional_flag(args, key, command);
    if (!flag) return std::unexpected(flag.error());
    *slot = *flag;
  }
  // Read after the four flags, so a bad flag is reported ahead of bad keybinds.
  if (const nlohmann::json* value = member(args, "keybinds"); value && !value->is_null()) {
    auto keybinds = keybinds_from_argument(*value);
    if (!keybinds) return std::unexpected(invalid_args("keybinds", command, keybinds.error()));
    prefs.keybinds = std::move(*keybinds);
  }
  return prefs;
}

}  // namespace

// Each case label is the length of the names it lists. "stop_engine" has 11 characters, so it is
// compared with "list_inputs", then with itself, and gives StopEngine. A renamed command must move
// to the case of its new length or it will no longer match.
std::optional<CommandId> match_command(std::string_view name) {
  using enum CommandId;
  switch (name.size()) {
    case 10: return either(name, GetConfig, GetStatus);
    case 11: return either(name, ListInputs, StopEngine);
    case 12: return either(name, ListOutputs, StartEngine);
    case 13: return either(name, SetAppPrefs);
    case 15: return either(name, GetSetupHints, InstallVbcable);
    case 17: return either(name, SetEngineConfig);
    case 18: return either(name, GetVbcableStatus, OpenVbCablePage);
    case 20: return either(name, GetDefaultKeybinds);
    case 23: return either(name, GetActiveSourceLabel);
    default: return std::nullopt;
  }
}

std::string_view command_name(CommandId id) { return kNames[index(id)]; }

// The listing and setup-hint commands are left out although they need the engine's host:
// dispatch_command looks the state up for them itself and answers with a different text when it is
// absent.
bool command_uses_state(CommandId id) {
  using enum CommandId;
  switch (id) {
    case GetConfig:
    case GetStatus:
    case StartEngine:
    case StopEngine:
    case SetAppPrefs:
    case SetEngineConfig: return true;
    default: return false;
  }
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view error) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(error);
}

std::string state_missing(std::string_view command) {
  return "state not managed for field `state` on command `" + std::string(command) +
         "`. You must call `.manage()` before using this command";
}

std::expected<CommandArgs, std::string> read_command_args(CommandId id,
                                                          const InvokePayload& payload) {
  // The key named when the payload is raw bytes, which is the first one the command would read.
  // Commands without arguments return in this switch before the payload is looked at, so they
  // accept any payload, bytes included.
  const char* first_key = nullptr;
  switch (id) {
    case CommandId::SetAppPrefs: first_key = "auto_start_engine"; break;
    case CommandId::SetEngineConfig: first_key = "engine"; break;
    case CommandId::GetActiveSourceLabel: first_key = "source"; break;
    default: return std::monostate{};  // keys no command reads are ignored
  }
  const auto* args = std::get_if<nlohmann::json>(&payload);
  if (!args) return std::unexpected(bytes_payload(command_name(id), first_key));
  switch (id) {
    case CommandId::SetAppPrefs: return read_app_prefs(*args);
    case CommandId::SetEngineConfig:
      return required<audio::EngineConfig>(*args, "engine", command_name(id),
                                           engine_config_from_argument);
    // Only GetActiveSourceLabel arrives here, as every other id without its own case has already
    // returned above.
    default:
      return required<audio::ActiveSource>(*args, "source", command_name(id),
                                           active_source_from_argument);
  }
}

}  // namespace voxhaven
