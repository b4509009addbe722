// Feeds arbitrary calls to the command dispatcher's matching and argument reading:
// the command name up to the first line break, then the body. A body that does not
// parse as JSON arrives as raw bytes, as the shell hands it over. Whatever is read
// must be the framework's invalid-arguments text for that command or arguments that
// write back and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/command_args.h"
#include "settings/records_json.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace voxhaven;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto newline = text.find('\n');
  const std::string_view name = text.substr(0, newline);
  const std::string_view body =
      newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);

  const auto id = match_command(name);
  if (!id) return 0;
  if (command_name(*id) != name) fail("matched another name", std::string(name));

  InvokePayload payload = std::vector<std::uint8_t>(body.begin(), body.end());
  if (auto value = nlohmann::json::parse(body, nullptr, false); !value.is_discarded())
    payload = std::move(value);

  auto args = read_command_args(*id, payload);
  if (!args) {
    const std::string prefix = "invalid args `";
    const std::string command = "` for command `" + std::string(name) + "`: ";
    if (!args.error().starts_with(prefix) || args.error().find(command) == std::string::npos)
      fail("not the framework's text", args.error());
    return 0;
  }
  if (const auto* prefs = std::get_if<AppPrefsArgs>(&*args); prefs && prefs->keybinds) {
    auto back = keybinds_from_argument(nlohmann::json::parse(to_json(*prefs->keybinds)));
    if (!back || *back != *prefs->keybinds)
      fail("keybinds do not read back", to_json(*prefs->keybinds));
  }
  if (const auto* engine = std::get_if<audio::EngineConfig>(&*args)) {
    auto back = engine_config_from_argument(nlohmann::json::parse(to_json(*engine)));
    if (!back || *back != *engine) fail("engine does not read back", to_json(*engine));
  }
  return 0;
}
