#pragma once
// Builds the application manifest on a thread of its own with an 8 MiB stack, as
// start-up needs it, and waits for it.

#include <cstddef>
#include <functional>
#include <optional>

#include "shell/manifest.h"

namespace voxhaven {

inline constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// Runs `build` on a new thread with an 8 MiB stack and joins it. Nothing when the
// build faulted (the fault hook has reported it). A thread that cannot be created
// is a fault: "unable to create thread with 8MiB stack: {error}".
std::optional<Manifest> run_generated_context(const std::function<Manifest()>& build);

}  // namespace voxhaven
