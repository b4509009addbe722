// Feeds arbitrary JSON, parsed as the desktop framework parses a command argument, to
// the "engine", "keybinds" and "source" readers. Whatever they accept must write back
// and read again to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "settings/records_json.h"

namespace {

template <typename Record, typename Reader>
void round_trip(const Record& record, Reader read) {
  const std::string written = voxhaven::to_json(record);
  const auto parsed = nlohmann::json::parse(written, nullptr, /*allow_exceptions=*/false);
  const auto back = read(parsed);
  if (back && *back == record) return;
  std::fprintf(stderr, "record does not read back: %s\n", written.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return 0;

  if (auto engine = voxhaven::engine_config_from_argument(value)) {
    round_trip(*engine, voxhaven::engine_config_from_argument);
  }
  if (auto keybinds = voxhaven::keybinds_from_argument(value)) {
    round_trip(*keybinds, voxhaven::keybinds_from_argument);
  }
  if (auto source = voxhaven::active_source_from_argument(value)) {
    round_trip(*source, voxhaven::active_source_from_argument);
  }
  return 0;
}
