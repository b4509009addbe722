/*
 * Judges a choice of three devices without opening any of them. The validation runs its checks in
 * a fixed order and collects every problem instead of stopping at the first, so one selection can
 * yield several issues at once. Issues decide whether the report is ok, while warnings travel
 * beside them as finished texts. The report can then be turned into one line of text, in the same
 * order as the issues were found.
 */
#include "engine/selection.h"

#include "engine/devices.h"
#include "base/utf8.h"

namespace voxhaven::audio {

namespace {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool looks_like_speakers(std::string_view key) {
  // The match is case-sensitive on lower-case words. A key such as "speakers (voicemeeter input)"
  // is exempt, because a virtual device may carry a speaker word in its name.
  const bool speakers =
      contains(key, "speaker") || contains(key, "headphones") || contains(key, "headset ear");
  return speakers && !contains(key, "cable") && !contains(key, "voicemeeter");
}

}  // namespace

std::string_view message(ValidationIssue issue) {
  switch (issue) {
    case ValidationIssue::PriorityMissing: return "Select a priority microphone";
    case ValidationIssue::SecondaryMissing: return "Select a secondary (fallback) microphone";
    case ValidationIssue::OutputMissing: return "Select a virtual output device";
    case ValidationIssue::SameMicrophone:
      return "Priority and secondary mics must be different devices";
    case ValidationIssue::PriorityVirtual:
      return "Priority source looks like a virtual cable \u2014 pick a physical mic";
    case ValidationIssue::SecondaryVirtual:
      return "Fallback source looks like a virtual cable \u2014 pick a physical mic";
    case ValidationIssue::OutputNotVirtual:
      return "Virtual Output must be a virtual cable (e.g. CABLE Input), not speakers";
    case ValidationIssue::OutputLooksLikeSpeakers:
      return "Virtual Output looks like speakers/headphones \u2014 choose CABLE Input instead";
  }
  // Reached only by a value outside the enumerators; the result is then an empty view. The other
  // views point at string literals and so stay valid for the whole run.
  return {};
}

bool is_blank(std::string_view text) {
  // Ill-formed bytes become U+FFFD, which is not white space.
  const std::string valid = utf8::to_valid(text);
  for (std::size_t pos = 0, length = 0; pos < valid.size(); pos += length) {
    if (!utf8::is_whitespace(utf8::decode_at(valid, pos, length))) return false;
  }
  // Empty text gets here without entering the loop and so counts as blank.
  return true;
}

ValidationReport validate_selection(const DeviceSelection& s) {
  ValidationReport report;
  auto& issues = report.issues;
  // Only these three checks trim; every other check sees the ids as stored.
  if (is_blank(s.priority)) issues.push_back(ValidationIssue::PriorityMissing);
  if (is_blank(s.secondary)) issues.push_back(ValidationIssue::SecondaryMissing);
  if (is_blank(s.output)) issues.push_back(ValidationIssue::OutputMissing);
  // An id of spaces is blank but not empty, so it is reported as missing and still goes through
  // these checks: two ids of one space each give both missing issues and SameMicrophone. Truly
  // empty ids skip them, so two unset microphones are not called the same device.
  if (!s.priority.empty()) {
    if (s.priority == s.secondary) issues.push_back(ValidationIssue::SameMicrophone);
    if (s.priority_is_virtual) issues.push_back(ValidationIssue::PriorityVirtual);
  }
  if (!s.secondary.empty() && s.secondary_is_virtual)
    issues.push_back(ValidationIssue::SecondaryVirtual);
  if (!s.output.empty() && !s.output_is_virtual)
    issues.push_back(ValidationIssue::OutputNotVirtual);

  const std::string output_key = name_key(s.output);
  if (looks_like_speakers(output_key)) issues.push_back(ValidationIssue::OutputLooksLikeSpeakers);
  if (!s.priority.empty() && s.priority == s.output) {
    report.warnings.emplace_back(
        "Priority mic id matches output id \u2014 unusual; confirm you selected CABLE Input as "
        "output.");
  }
  if (contains(output_key, "cable output")) {
    report.warnings.emplace_back(
        "Output looks like \u201CCABLE Output\u201D (recording endpoint). Prefer \u201CCABLE "
        "Input\u201D as Virtual "
        "Output.");
  }
  report.ok = issues.empty();
  return report;
}

std::optional<std::string> describe_issues(const ValidationReport& report) {
  // Goes by the flag and not by the list, so a report filled by hand must have `ok` cleared or its
  // issues stay hidden.
  if (report.ok) return std::nullopt;
  std::string text;
  for (const ValidationIssue issue : report.issues) {
    if (!text.empty()) text += "; ";
    text += message(issue);
  }
  return text;
}

}  // namespace voxhaven::audio
