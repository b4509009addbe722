#pragma once
// The operating system this build is for, as crash reports name it.

#include <string_view>

namespace voxhaven {

#ifdef _WIN32
inline constexpr std::string_view kTargetOs = "windows";
#else
inline constexpr std::string_view kTargetOs = "linux";
#endif

}  // namespace voxhaven
