#pragma once

#include <cstdint>
#include <string_view>

namespace voxhaven::audio {

// Which input the output carries; the numeric codes follow the declaration order.
enum class ActiveSource : std::uint8_t { Priority, Secondary, Silence, Stopped };

// "priority", "secondary", "silence", "stopped".
constexpr std::string_view active_source_name(ActiveSource source) {
  switch (source) {
    case ActiveSource::Priority: return "priority";
    case ActiveSource::Secondary: return "secondary";
    case ActiveSource::Silence: return "silence";
    case ActiveSource::Stopped: return "stopped";
  }
  return "stopped";
}

}  // namespace voxhaven::audio
