#include "settings/app_config.h"

namespace voxhaven {

Keybinds default_keybinds() { return Keybinds{}; }

}  // namespace voxhaven
