/*
 * Feeds literal byte strings to the UTF-8 helpers and compares the results. One table drives
 * is_valid and to_valid together, so a text's verdict and its repair are pinned side by side; the
 * other tests cover cutting by character count and classifying single code points.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace voxhaven::utf8 {
namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";

TEST(Utf8, ValidityAndRepair) {
  // A bad sequence gives one replacement per longest piece that could have begun a character: E2
  // 82 becomes one, but ED A0 80 becomes three, since A0 cannot follow ED and each byte then fails
  // alone.
  const struct {
    std::string text;
    bool valid;
    std::string repaired;
  } cases[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xa4", true, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xa4"},
      {"\xf4\x8f\xbf\xbf", true, "\xf4\x8f\xbf\xbf"},  // U+10FFFF
      {"a\xff"
       "b",
       false, std::string("a") + kReplacement + "b"},
      {"\xc0\xaf", false, std::string(kReplacement) + kReplacement},  // overlong "/"
      {"\xed\xa0\x80", false,
       std::string(kReplacement) + kReplacement + kReplacement},  // surrogate
      {"\xf4\x90\x80\x80", false,
       std::string(kReplacement) + kReplacement + kReplacement + kReplacement},
      {"\xe2\x82", false, kReplacement},  // cut short at the end
      {"\xf0\x9f\x8e"
       "x",
       false, std::string(kReplacement) + "x"},  // cut short before "x"
      {"\x80", false, kReplacement},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid(c.text), c.valid) << c.text;
    EXPECT_EQ(to_valid(c.text), c.repaired) << c.text;
  }
}

TEST(Utf8, PrefixCountsCharacters) {
  // Five characters of 1, 2, 3, 4 and 1 bytes, so prefix(text, 4) is 10 bytes long.
  const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xa4z";
  EXPECT_EQ(prefix(text, 0), "");
  EXPECT_EQ(prefix(text, 2), "a\xc3\xa9");
  EXPECT_EQ(prefix(text, 4), "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xa4");
  EXPECT_EQ(prefix(text, 99), text);
}

TEST(Utf8, WhitespaceIsTheUnicodeProperty) {
  for (const char32_t c :
       {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00a0', U'\u1680', U'\u2000',
        U'\u200a', U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'}) {
    EXPECT_TRUE(is_whitespace(c)) << static_cast<unsigned>(c);
  }
  // Zero-width characters such as U+200B and U+FEFF lack the White_Space property.
  for (const char32_t c : {U'a', U'\u200b', U'\u180e', U'\ufeff', U'\0'})
    EXPECT_FALSE(is_whitespace(c));
}

}  // namespace
}  // namespace voxhaven::utf8
