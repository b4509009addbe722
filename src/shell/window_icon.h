#pragma once
// The 16 x 16 picture of the application icon as 8-bit RGBA, every pixel opaque:
// the window's icon and the base image of the notification-area icon.

#include <cstdint>
#include <span>

namespace voxhaven {

inline constexpr std::uint32_t kWindowIconSize = 16;

// kWindowIconSize * kWindowIconSize * 4 bytes, rows top to bottom.
std::span<const std::uint8_t> default_window_icon_rgba();

}  // namespace voxhaven
