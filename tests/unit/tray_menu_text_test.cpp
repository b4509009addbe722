/*
 * Tables of inputs and exact outputs for the tray's text functions: cutting labels, turning device
 * names into menu ids and back, and wording the status line and tooltip. Menu ids carry the device
 * name itself, so encoding and parsing must be exact inverses, and ids of any other shape must be
 * refused with a reason.
 */
#include "app/tray_menu_text.h"

#include <gtest/gtest.h>

#include <string>

namespace voxhaven {
namespace {

using audio::ActiveSource;

// Repeats a whole piece, so a multi-byte character is never split while the inputs are built.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(TruncateLabel, KeepsWholeCharactersAndEndsCutTextsWithAnEllipsis) {
  const struct {
    const char* what;
    std::string text;
    // Counts characters, not bytes, and includes the ellipsis: 49 letters at a limit of 48 become
    // 47 and the ellipsis. A space right before the cut stays, as in the row cut at 24.
    std::size_t limit;
    std::string shown;
  } cases[] = {
      {"48 characters stay whole", repeat("a", 48), 48, repeat("a", 48)},
      {"49 characters become 47 and the ellipsis", repeat("a", 49), 48, repeat("a", 47) + "\u2026"},
      {"accented letters are one character each", repeat("\u00E9", 49), 48,
       repeat("\u00E9", 47) + "\u2026"},
      {"48 accented letters stay whole", repeat("\u00E9", 48), 48, repeat("\u00E9", 48)},
      {"four-byte characters are never split", repeat("\U0001F3A4", 30), 28,
       repeat("\U0001F3A4", 27) + "\u2026"},
      {"a mixed name cut at 24", "Mikrofon (Gr\u00F6\u00DFe) \u2014 USB Audio Device", 24,
       "Mikrofon (Gr\u00F6\u00DFe) \u2014 USB \u2026"},
      {"empty", "", 28, ""},
      {"nothing is trimmed", "  two  ", 28, "  two  "},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_label(c.text, c.limit), c.shown) << c.what;
}

TEST(DeviceMenuId, IsThePrefixAColonAndUnpaddedUrlSafeBase64) {
  const struct {
    const char* prefix;
    std::string id;
    // The letter "a" is the bits 011000 01; filled up with zeros they make the two digits "YQ",
    // and the usual "==" is left off. An empty name leaves the prefix and its colon.
    std::string menu_id;
  } cases[] = {
      {"prio", "", "prio:"},
      {"prio", "a", "prio:YQ"},
      {"sec", "ab", "sec:YWI"},
      {"out", "abc", "out:YWJj"},
      {"prio", "Headset Microphone", "prio:SGVhZHNldCBNaWNyb3Bob25l"},
      {"out", "\xFB\xEF\xBE", "out:----"},  // "+" and "/" in the standard alphabet
      {"out", "\xFF\xFF\xFF", "out:____"},
      {"sec", "Desk: Mic", "sec:RGVzazogTWlj"},  // a colon in the name stays inside
  };
  for (const auto& c : cases) EXPECT_EQ(device_menu_id(c.prefix, c.id), c.menu_id) << c.id;
}

TEST(DeviceMenuId, DecodesBackToTheExactName) {
  // The names cover every padding length, multi-byte characters, and the separator and base64
  // symbols inside a name.
  for (const std::string name :
       {"", "a", "ab", "abc", "Headset Microphone", "Mikrofon (Gr\u00F6\u00DFe)", "\U0001F3A4 mic",
        "CABLE Input (VB-Audio Virtual Cable)", "a=b+c/d:e"}) {
    for (const char* kind : {"prio", "sec", "out"}) {
      auto choice = parse_device_menu_id(device_menu_id(kind, name));
      // Stops before the dereference below and shows the parser's reason.
      ASSERT_TRUE(choice.has_value()) << name << ": " << choice.error();
      EXPECT_EQ(*choice, (DeviceMenuChoice{kind, name}));
    }
  }
}

TEST(DeviceMenuId, ForeignIdsAreRefusedWithAReason) {
  const struct {
    // A std::string with an explicit length where needed, because the row with a zero byte would
    // otherwise end at that byte.
    std::string menu_id;
    // Positions count from the start of the payload, not of the id: in "prio:YQ==" the first "="
    // is at 2. The last two rows use valid digits and fail only once decoded, "_w" as 0xFF and
    // "7aCA" as ED A0 80.
    std::string error;
  } cases[] = {
      {"sub_prio", "menu id has no colon"},
      {"", "menu id has no colon"},
      {"prio:YQ==", "menu id payload: byte 0x3D at 2 is not URL-safe base64"},
      {"prio:a+b", "menu id payload: byte 0x2B at 1 is not URL-safe base64"},
      {"prio:a/b", "menu id payload: byte 0x2F at 1 is not URL-safe base64"},
      {"prio:YQ:YQ", "menu id payload: byte 0x3A at 2 is not URL-safe base64"},
      {"prio:Y Q", "menu id payload: byte 0x20 at 1 is not URL-safe base64"},
      {std::string("prio:\xC3\xA9"), "menu id payload: byte 0xC3 at 0 is not URL-safe base64"},
      {std::string("prio:Y\0Q", 8), "menu id payload: byte 0x00 at 1 is not URL-safe base64"},
      {"prio:_w", "menu id payload is not a UTF-8 device name"},    // 0xFF
      {"prio:7aCA", "menu id payload is not a UTF-8 device name"},  // a surrogate
  };
  for (const auto& c : cases) {
    auto choice = parse_device_menu_id(c.menu_id);
    ASSERT_FALSE(choice.has_value()) << c.menu_id;
    EXPECT_EQ(choice.error(), c.error) << c.menu_id;
  }
}

TEST(DeviceMenuId, SplitsAtTheFirstColonAndDropsLeftoverBits) {
  const struct {
    // Different ids can name the same device: "YQ" and "YR" both decode to "a", because the last
    // four bits are dropped. Equal devices therefore have to be compared after parsing.
    std::string menu_id;
    // An unknown or empty prefix is not an error at this level; judging the kind is left to the
    // caller.
    DeviceMenuChoice choice;
  } cases[] = {
      {"prio:", {"prio", ""}},         {"other:YQ", {"other", "a"}}, {":YQ", {"", "a"}},
      {"prio:Y", {"prio", ""}},    // 6 bits: no whole byte
      {"prio:YR", {"prio", "a"}},  // the low 4 bits of "R" are left over
      {"prio:YWJjZ", {"prio", "abc"}},
  };
  for (const auto& c : cases) {
    auto choice = parse_device_menu_id(c.menu_id);
    ASSERT_TRUE(choice.has_value()) << c.menu_id << ": " << choice.error();
    EXPECT_EQ(*choice, c.choice) << c.menu_id;
  }
}

TEST(TrayTexts, StatusLineAndTooltipFollowRunningAndTheActiveSource) {
  const struct {
    bool running;
    // Ignored while the engine is stopped, as the first row shows. A running engine whose source
    // is Stopped is worded differently by the two functions: the status line says Stopped, the
    // tooltip still says LIVE.
    ActiveSource source;
    const char* status_line;
    const char* tooltip;
  } cases[] = {
      {false, ActiveSource::Priority, "Status: Stopped", "Quellora Voxhaven \u00B7 Stopped"},
      {false, ActiveSource::Stopped, "Status: Stopped", "Quellora Voxhaven \u00B7 Stopped"},
      {true, ActiveSource::Priority, "Status: \u25CF Priority live",
       "Quellora Voxhaven \u00B7 LIVE (Priority)"},
      {true, ActiveSource::Secondary, "Status: \u25CF Fallback live",
       "Quellora Voxhaven \u00B7 LIVE (Fallback)"},
      {true, ActiveSource::Silence, "Status: \u25CF Running (quiet)",
       "Quellora Voxhaven \u00B7 LIVE (Quiet)"},
      {true, ActiveSource::Stopped, "Status: Stopped", "Quellora Voxhaven \u00B7 LIVE (Stopped)"},
  };
  for (const auto& c : cases) {
    // Names the row in failure messages, since the table has no description of its own.
    const auto name = std::string(c.running ? "running, " : "stopped, ") +
                      std::string(audio::active_source_name(c.source));
    EXPECT_EQ(tray_status_line(c.running, c.source), c.status_line) << name;
    EXPECT_EQ(tray_tooltip(c.running, c.source), c.tooltip) << name;
  }
}

}  // namespace
}  // namespace voxhaven
