/*
 * Checks how version texts are parsed, printed, ordered and compared for equality. parse_version
 * yields nothing for a text it refuses; otherwise to_string gives the canonical form and compare
 * orders two parsed versions. same_version takes the raw texts and so has to cope with ones that
 * do not parse.
 */
#include "update/semver.h"

#include <tuple>

#include <gtest/gtest.h>

namespace voxhaven::update {
namespace {

TEST(ParseVersion, AcceptsSemanticVersionsOnly) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: refused
  };
  for (auto [text, canonical] : {
           // One leading "v" is accepted and left out of the canonical form. Leading zeros are
           // refused in the numbers and in numeric pre-release parts, but build metadata such as
           // "0042" keeps them.
           Case{"0.1.3", "0.1.3"},
           Case{"v0.1.4", "0.1.4"},
           Case{"1.0.0-rc.1", "1.0.0-rc.1"},
           Case{"1.0.0-alpha-1.x.7+build.0042", "1.0.0-alpha-1.x.7+build.0042"},
           Case{"18446744073709551615.0.0", "18446744073709551615.0.0"},
           Case{"18446744073709551616.0.0", nullptr},  // past 64 bits
           Case{"01.2.3", nullptr},
           Case{"1.2", nullptr},
           Case{"1.2.3.4", nullptr},
           Case{"1.2.3-", nullptr},
           Case{"1.2.3-01", nullptr},  // numeric pre-release with a leading zero
           Case{"1.2.3-a..b", nullptr},
           Case{"1.2.3+", nullptr},
           Case{"1.2.3-a_b", nullptr},
           Case{" 1.2.3", nullptr},
           Case{"vv1.2.3", nullptr},
           Case{"", nullptr},
       }) {
    auto v = parse_version(text);
    if (!canonical) {
      EXPECT_FALSE(v) << text;
      continue;
    }
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(to_string(*v), canonical);
  }
}

TEST(CompareVersions, FollowsSemanticVersionPrecedence) {
  // Each is lower than the next.
  const char* ascending[] = {
      "0.1.3-rc.1", "0.1.3",        "0.1.4-alpha",   "0.1.4-alpha.1", "0.1.4-alpha.beta",
      "0.1.4-beta", "0.1.4-beta.2", "0.1.4-beta.11", "0.1.4-rc.1",    "0.1.4",
      "0.1.10",     "0.2.0",        "1.0.0",         "10.0.0"};
  // Compares neighbours in both directions. Numeric parts must compare as numbers: beta.2 comes
  // before beta.11, and 0.1.4 before 0.1.10, where a text comparison would reverse both.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto lower = *parse_version(ascending[i]), higher = *parse_version(ascending[i + 1]);
    EXPECT_TRUE(compare(lower, higher) < 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_TRUE(compare(higher, lower) > 0) << ascending[i + 1] << " > " << ascending[i];
  }
  EXPECT_TRUE(compare(*parse_version("0.1.4+linux"), *parse_version("v0.1.4+other")) == 0);
}

TEST(SameVersion, BuildMetadataNeverCounts) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"0.3.0+build.7", "0.3.0", true},  {"0.3.0+build.7", "0.3.0+build.8", true},
      {"v0.3.0", "0.3.0", true},         {"0.3.0-rc.1+build.7", "0.3.0-rc.1", true},
      {"0.3.0-rc.1", "0.3.0", false},    {"0.3.1", "0.3.0+build.7", false},
      {"0.3.0", "not a version", false},
  };
  // The answer must not depend on the argument order, and a text that does not parse gives false
  // from either side.
  for (const auto& [a, b, same] : cases) {
    EXPECT_EQ(same_version(a, b), same) << a << " vs " << b;
    EXPECT_EQ(same_version(b, a), same) << b << " vs " << a;
  }
}

}  // namespace
}  // namespace voxhaven::update
