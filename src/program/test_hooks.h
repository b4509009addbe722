#pragma once
// Hooks that only the program's own tests switch on, through the environment.
//   VOXHAVEN_TEST_HANG_STREAM_CLOSE=1  closing any stream never returns: the engine
//                                      thread hangs in a device call at quit.

#include <memory>

#include "engine/host.h"

namespace voxhaven {

// `host` itself, or wrapped as the environment asks.
std::shared_ptr<audio::Host> with_test_hooks(std::shared_ptr<audio::Host> host);

}  // namespace voxhaven
