#pragma once
// Checks of the three chosen devices made before the engine starts: blocking issues
// with fixed messages, and warnings that only get logged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voxhaven::audio {

// The ids exactly as stored (untrimmed) and whether each names a virtual device.
struct DeviceSelection {
  std::string priority;
  std::string secondary;
  std::string output;
  bool priority_is_virtual = false;
  bool secondary_is_virtual = false;
  bool output_is_virtual = false;
};

enum class ValidationIssue : std::uint8_t {
  PriorityMissing,
  SecondaryMissing,
  OutputMissing,
  SameMicrophone,
  PriorityVirtual,
  SecondaryVirtual,
  OutputNotVirtual,
  OutputLooksLikeSpeakers,
};

std::string_view message(ValidationIssue issue);

struct ValidationReport {
  std::vector<ValidationIssue> issues;  // in the order the checks found them
  std::vector<std::string> warnings;
  bool ok = true;  // no issues; warnings do not count

  bool operator==(const ValidationReport&) const = default;
};

ValidationReport validate_selection(const DeviceSelection& selection);

// Absent when the report is ok, else the issues' messages joined with "; ".
std::optional<std::string> describe_issues(const ValidationReport& report);

// True when the UTF-8 text holds nothing but Unicode White_Space characters.
bool is_blank(std::string_view text);

}  // namespace voxhaven::audio
