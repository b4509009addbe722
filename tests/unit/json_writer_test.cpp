/*
 * Checks the text the JSON writer produces, from single floats and strings up to nested documents.
 * Scalars are appended to a string by free functions, while JsonWriter builds a document from
 * calls made in document order, with a key before each object member, and hands over the text
 * through take(). Floats are also sent back through the program's own reader, since the written
 * digits must restore the same 32-bit value.
 */
#include "json/json_writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "json/json_reader.h"

namespace voxhaven {
namespace {

std::string float_text(float value) {
  std::string out;
  append_json_float(out, value);
  return out;
}

std::string string_text(std::string_view value) {
  std::string out;
  append_json_string(out, value);
  return out;
}

struct FloatCase {
  float value;
  const char* text;
};

TEST(JsonWriter, FloatsTakeTheirShortestRoundTripForm) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // Whole values keep a ".0", and infinities and NaN become null because JSON has no form for
  // them. Near 102563328 neighbouring floats are 8 apart, so 102563330 is closer to it than to the
  // next one and reads back as the same value.
  const FloatCase cases[] = {
      {0.02f, "0.02"},
      {1.0f, "1.0"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {150.0f, "150.0"},
      {-2.5f, "-2.5"},
      {0.1f, "0.1"},
      {16777216.0f, "16777216.0"},
      // Whole values past 2^24 in their shortest digits, not every digit of the value.
      {102563328.0f, "102563330.0"},
      {34000000.0f, "3.4e+07"},
      {-987654336.0f, "-987654340.0"},
      {1e10f, "1e+10"},
      {123456.7f, "123456.7"},
      {0.000123f, "0.000123"},
      {1e20f, "1e+20"},
      {1e-7f, "1e-07"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      // Its shortest text, 7.038531e-26, reads back through a 64-bit float as the
      // neighbouring value; nine digits are written instead.
      {0x1.5c87fap-84f, "7.03853069e-26"},
      {-0x1.5c87fap-84f, "-7.03853069e-26"},
      {kInf, "null"},
      {-kInf, "null"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_text(c.value), c.text) << c.value;
}

// Every written float must come back as the same 32-bit value through the program's
// own reader.
TEST(JsonWriter, FloatsReadBackBitForBit) {
  auto check = [](std::uint32_t bits) {
    const auto value = std::bit_cast<float>(bits);
    // Non-finite values are written as null, so there is no number to read back.
    if (!std::isfinite(value)) return;
    const std::string text = float_text(value);
    auto node = json::parse_text(text);
    ASSERT_TRUE(node) << text;
    float back = 0.0f;
    ASSERT_TRUE(json::read_f32(*node, back)) << text;
    // Bits are compared because -0.0f == 0.0f is true, which would hide a lost sign.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(back), bits) << text;
  };
  for (const float value : {0x1.5c87fap-84f, -0x1.5c87fap-84f, -0.0f}) {
    check(std::bit_cast<std::uint32_t>(value));
  }
  // The counter is 64 bits wide because a 32-bit one could not exceed 0xffffffff and the loop
  // would not end. The step samples about 106,000 patterns over the whole range, both signs
  // included.
  for (std::uint64_t bits = 0; bits <= 0xffffffffu; bits += 40503) {
    check(static_cast<std::uint32_t>(bits));
  }
}

TEST(JsonWriter, StringsEscapeOnlyQuoteBackslashAndControls) {
  const std::pair<std::string, const char*> cases[] = {
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\mic", R"("C:\\mic")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"\x7f/<>", "\"\x7f/<>\""},
      {"Mikrofon (Gerät) — Kanal · 2", "\"Mikrofon (Gerät) — Kanal · 2\""},
      {"", R"("")"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(string_text(value), text);
}

TEST(JsonWriter, UnsignedIntegersAreWrittenInFull) {
  JsonWriter out;
  out.begin_array();
  out.unsigned_integer(0);
  // 2^53 + 1 is the first whole number a double cannot hold, so a detour through double would
  // write ...992 here.
  out.unsigned_integer((std::uint64_t{1} << 53) + 1);
  out.unsigned_integer(std::numeric_limits<std::uint64_t>::max());
  out.end_array();
  EXPECT_EQ(out.take(), "[0,9007199254740993,18446744073709551615]");
}

TEST(JsonWriter, CompactAndPrettyLayouts) {
  // The same calls drive both styles, so commas, line breaks and indentation come from the writer
  // alone. Absent optionals are written as null and their key stays. An empty array remains [] on
  // one line in the pretty style too.
  auto write = [](JsonWriter& out) {
    out.begin_object();
    out.key("a").boolean(true);
    out.key("list");
    out.begin_array();
    out.null();
    out.optional_string("x");
    out.end_array();
    out.key("empty");
    out.begin_array();
    out.end_array();
    out.key("inner");
    out.begin_object();
    out.key("b").optional_unsigned(std::nullopt);
    out.end_object();
    out.end_object();
  };
  JsonWriter compact;
  write(compact);
  EXPECT_EQ(compact.take(), R"({"a":true,"list":[null,"x"],"empty":[],"inner":{"b":null}})");

  JsonWriter pretty(JsonWriter::Style::Pretty);
  write(pretty);
  EXPECT_EQ(pretty.take(),
            "{\n"
            "  \"a\": true,\n"
            "  \"list\": [\n"
            "    null,\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"empty\": [],\n"
            "  \"inner\": {\n"
            "    \"b\": null\n"
            "  }\n"
            "}");
}

}  // namespace
}  // namespace voxhaven
