#pragma once
// The feed's fixed terms that the updater and the HTTP client need without reading a
// feed (update_feed.h reads one).

#include <cstddef>
#include <string_view>

namespace voxhaven::update {

// This program's entry in the feed's "platforms".
inline constexpr std::string_view kPlatformKey = "linux-x86_64";
// A feed is a few hundred bytes; anything past this is refused unread.
inline constexpr std::size_t kMaxFeedBytes = 64 * 1024;

// True for "https://" followed by a host (scheme matched without regard to case).
bool is_https_url(std::string_view url);

}  // namespace voxhaven::update
