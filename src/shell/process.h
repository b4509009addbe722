#pragma once
// Starting other programs and restarting this one, never through a shell.

#include <expected>
#include <string>
#include <vector>

namespace voxhaven::process {

// Starts `program` (looked up in PATH) with `args` as its own arguments, each one
// passed as a single argument; does not wait for it to finish.
std::expected<void, std::string> spawn_detached(const std::string& program,
                                                const std::vector<std::string>& args);

// Re-executes the running program (/proc/self/exe) with its original arguments.
// Returns only on failure, with the reason.
std::string restart_self();

}  // namespace voxhaven::process
