#pragma once
// Semantic versions (MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD]) and their precedence, for
// deciding whether the feed offers something newer than the running program.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voxhaven::update {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers, empty for a release
  std::string build;                    // ignored by precedence
};

// A version text. One leading "v" is accepted, as release feeds often write it;
// numbers have no leading zeros and fit in 64 bits; nothing for anything else.
std::optional<Version> parse_version(std::string_view text);

// Precedence: numbers first, a pre-release below its release, pre-release identifiers
// compared one by one (numeric below alphanumeric); build metadata never counts.
std::strong_ordering compare(const Version& a, const Version& b);

// True when both texts are semantic versions of equal precedence: "0.3.0+build.7" is
// the same release as "0.3.0" (build metadata never counts). False when either is not
// a version.
bool same_version(std::string_view a, std::string_view b);

// The canonical text, without the "v" and with the build metadata.
std::string to_string(const Version& version);

}  // namespace voxhaven::update
