// Feeds arbitrary bytes to the settings-text reader. Whatever it accepts must write
// back and read again to the same settings, in both forms, byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "settings/records_json.h"

namespace {

void check(bool ok, const char* what, const std::string& text) {
  if (ok) return;
  std::fprintf(stderr, "%s\n%s\n", what, text.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto config = voxhaven::app_config_from_text(text);
  if (!config) return 0;
  for (const std::string& written :
       {voxhaven::to_pretty_json(*config), voxhaven::to_json(*config)}) {
    const auto back = voxhaven::app_config_from_text(written);
    check(back.has_value(), "written settings do not read back", written);
    check(*back == *config, "settings changed on the way back", written);
  }
  const std::string pretty = voxhaven::to_pretty_json(*config);
  check(voxhaven::to_pretty_json(*voxhaven::app_config_from_text(pretty)) == pretty,
        "second save differs", pretty);
  return 0;
}
