#include "app/web_opener.h"

#include <cerrno>

#include "base/os_error.h"

namespace voxhaven {

std::expected<void, std::string> open_with_xdg_open(const std::string& url,
                                                    const SpawnProgram& spawn) {
  auto started = spawn("xdg-open", {url});
  if (started) return {};
  // The spawn reports a program that is not on PATH as the system's "no such file".
  if (started.error() == os_error_text(ENOENT))
    return std::unexpected(std::string(kXdgOpenMissing));
  return started;
}

}  // namespace voxhaven
