#pragma once
// Where the installed program keeps its resource files (the driver set-up package,
// for one): the folder "resources" beside the executable when it exists (a build
// tree or an unpacked bundle), else "../share/quellora-voxhaven" relative to the
// executable's folder (/usr/bin -> /usr/share/quellora-voxhaven for a package).

#include <filesystem>

namespace voxhaven::platform {

std::filesystem::path resource_dir_for(const std::filesystem::path& executable);

// resource_dir_for the running executable.
std::filesystem::path resource_dir();

}  // namespace voxhaven::platform
