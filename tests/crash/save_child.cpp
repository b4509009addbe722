// Starts as the program does (loads the settings), then saves two different settings
// in turn until it is killed.
#include <unistd.h>

#include "settings/settings_file.h"

int main() {
  voxhaven::AppConfig config = voxhaven::load_config();
  voxhaven::AppConfig other = config.clone();
  other.engine.hold_ms = config.engine.hold_ms + 1;
  // Written once the first save has begun, so the test knows saving is under way.
  bool announced = false;
  for (unsigned i = 0;; ++i) {
    if (!voxhaven::save_config(i % 2 ? other : config)) return 1;
    if (!announced) {
      [[maybe_unused]] const auto n = ::write(STDOUT_FILENO, "saving\n", 7);
      announced = true;
    }
  }
}
