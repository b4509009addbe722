#pragma once
// Hooks that only the program's own tests switch on, through the environment.
//   VOXHAVEN_TEST_HANG_STREAM_CLOSE=1  closing any stream never returns: the engine
//                                      thread hangs in a device call at quit.
//   VOXHAVEN_TEST_EXIT_HOLD_MS=N       the exiting process is held N ms after main has
//                                      returned (where no preloaded library can do it).

#include <memory>

#include "engine/host.h"

namespace voxhaven {

// `host` itself, or wrapped as the environment asks.
std::shared_ptr<audio::Host> with_test_hooks(std::shared_ptr<audio::Host> host);

// Registers the exit hold when asked for; call first thing in main, so that it runs
// after the objects made during the run have been destroyed.
void hold_exit_if_asked();

}  // namespace voxhaven
