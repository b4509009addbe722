/*
 * Parses version text by the Semantic Versioning rules and orders the results. parse_version cuts
 * the text from the right, build first, then prerelease, then the three numbers, and gives nothing
 * if any piece is malformed. compare relies on that checking, above all on numeric identifiers
 * having no leading zeros. Build text is kept for to_string but plays no part in the ordering.
 */
#include "update/semver.h"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace voxhaven::update {
namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// "0" is accepted and "01" is not. A number too large for 64 bits makes from_chars report an error
// and gives nothing.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!is_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (error != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Keeps empty parts, so "1..2" gives "1", "" and "2", and empty text gives one empty part. The
// callers' checks then refuse them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool a_num = is_digits(a), b_num = is_digits(b);
  if (a_num && b_num) {
    // No leading zeros, so the longer number is the larger one.
    if (a.size() != b.size()) return a.size() <=> b.size();
    // At equal length, comparing digits as text gives the numeric order; the length test above
    // already put "9" before "10".
    return a.compare(b) <=> 0;
  }
  // A numeric identifier sorts before one with letters or hyphens, so "1" comes before "rc".
  if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  Version v;
  // Build comes off first because it may itself hold a hyphen: "v1.2.0-rc.1+b-5" gives build
  // "b-5", then prerelease "rc" and "1", then 1, 2, 0.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    std::string_view build = text.substr(plus + 1);
    for (std::string_view id : split(build, '.'))
      if (!is_identifier(id)) return std::nullopt;
    v.build = std::string(build);
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    for (std::string_view id : split(text.substr(dash + 1), '.')) {
      // Numeric prerelease parts must also pass number(), so "rc.01" is refused, while build parts
      // may have leading zeros.
      if (!is_identifier(id) || (is_digits(id) && !number(id))) return std::nullopt;
      v.prerelease.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0)
    return c;
  // With equal numbers, a version without a prerelease is the newer one: 1.0.0 comes after
  // 1.0.0-rc.1.
  if (a.prerelease.empty() || b.prerelease.empty())
    return b.prerelease.size() == a.prerelease.size()
               ? std::strong_ordering::equal
               : (a.prerelease.empty() ? std::strong_ordering::greater
                                       : std::strong_ordering::less);
  const std::size_t n = std::min(a.prerelease.size(), b.prerelease.size());
  for (std::size_t i = 0; i < n; ++i)
    if (auto c = compare_identifier(a.prerelease[i], b.prerelease[i]); c != 0) return c;
  // When all shared identifiers are equal, the longer list is newer: 1.0.0-rc comes before
  // 1.0.0-rc.1.
  return a.prerelease.size() <=> b.prerelease.size();
}

// "v1.2.0+a" and "1.2.0+b" count as the same. Text that does not parse matches nothing, not even
// itself.
bool same_version(std::string_view a, std::string_view b) {
  const auto first = parse_version(a);
  const auto second = parse_version(b);
  return first && second && compare(*first, *second) == 0;
}

// A leading "v" in the parsed text is not restored.
std::string to_string(const Version& v) {
  std::string text =
      std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  for (std::size_t i = 0; i < v.prerelease.size(); ++i) text += (i ? "." : "-") + v.prerelease[i];
  if (!v.build.empty()) text += "+" + v.build;
  return text;
}

}  // namespace voxhaven::update
