#pragma once
// UTF-8 <-> UTF-16 for the Windows API, which speaks UTF-16 throughout.

#include <string>
#include <string_view>

namespace voxhaven::wide {

// Ill-formed UTF-8 becomes U+FFFD.
std::wstring from_utf8(std::string_view text);
// Every unpaired surrogate becomes U+FFFD.
std::string to_utf8(std::wstring_view text);

}  // namespace voxhaven::wide
