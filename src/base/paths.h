#pragma once
// Where the program keeps its per-user files.

#include <filesystem>
#include <optional>

namespace voxhaven::paths {

// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config; absent when
// neither can be resolved.
std::optional<std::filesystem::path> config_home();

// The per-user data folder: config_home() / "quellora-voxhaven". Not created here:
// each user of it creates it on demand.
std::optional<std::filesystem::path> data_dir();

}  // namespace voxhaven::paths
