/*
 * Checks the rules for a choice of priority microphone, fallback microphone and virtual output. A
 * DeviceSelection goes into validate_selection, which returns a report with blocking issues,
 * warnings that do not block, and an ok flag. describe_issues then turns the issues of that report
 * into one line of text, using the same wording as message(). The texts and their order are
 * compared exactly, so a change of wording or of the order of checks must be made here too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/selection.h"

namespace voxhaven::audio {
namespace {

using enum ValidationIssue;

const std::string kSameIdWarning =
    "Priority mic id matches output id \u2014 unusual; confirm you selected CABLE Input as output.";
const std::string kCableOutputWarning =
    "Output looks like \u201CCABLE Output\u201D (recording endpoint). Prefer \u201CCABLE "
    "Input\u201D as Virtual Output.";

// The three flags say whether the priority, the secondary and the output device are virtual, in
// that order. A good selection has physical microphones and a virtual output, hence false, false,
// true.
DeviceSelection good() { return {"Headset Mic", "Desk Mic", "CABLE Input", false, false, true}; }

TEST(ValidationIssue, MessagesAreTheFixedTexts) {
  const struct {
    ValidationIssue issue;
    const char* text;
  } cases[] = {
      {PriorityMissing, "Select a priority microphone"},
      {SecondaryMissing, "Select a secondary (fallback) microphone"},
      {OutputMissing, "Select a virtual output device"},
      {SameMicrophone, "Priority and secondary mics must be different devices"},
      {PriorityVirtual,
       "Priority source looks like a virtual cable \xE2\x80\x94 pick a physical mic"},
      {SecondaryVirtual,
       "Fallback source looks like a virtual cable \xE2\x80\x94 pick a physical mic"},
      {OutputNotVirtual, "Virtual Output must be a virtual cable (e.g. CABLE Input), not speakers"},
      {OutputLooksLikeSpeakers,
       "Virtual Output looks like speakers/headphones \xE2\x80\x94 choose CABLE Input instead"},
  };
  for (const auto& c : cases) EXPECT_EQ(message(c.issue), c.text);
  // Pins the last value, so an issue inserted before it normally shifts the number and fails here,
  // a reminder to extend the table above.
  EXPECT_EQ(static_cast<int>(OutputLooksLikeSpeakers), 7);
}

struct Case {
  const char* what;
  DeviceSelection selection;
  std::vector<ValidationIssue> issues;
  std::vector<std::string> warnings;
};

TEST(ValidateSelection, FindsIssuesAndWarningsInOrder) {
  // Two notions of "empty" meet here. A blank id such as two spaces is reported as missing, yet
  // the same-microphone and virtual checks still run on it; an id of no characters skips them. The
  // speaker check goes by the output's name, not its flag: "Headset Earphone" is refused although
  // flagged virtual, while a name with "Cable" or "VoiceMeeter" passes.
  const Case cases[] = {
      {"good selection", good(), {}, {}},
      {"all empty",
       {"", "", "", false, false, false},
       {PriorityMissing, SecondaryMissing, OutputMissing},
       {}},
      {"empty ids skip the untrimmed checks",
       {"", "", "", true, true, false},
       {PriorityMissing, SecondaryMissing, OutputMissing},
       {}},
      {"blank priority still runs the untrimmed checks",
       {"  ", "  ", "CABLE Input", true, false, true},
       {PriorityMissing, SecondaryMissing, SameMicrophone, PriorityVirtual},
       {}},
      {"unicode white space counts as missing",
       {"\t\u3000\u00A0\u2028", "\u0085\u200A\r\n", "\u202F\u205F\u1680\v\f", false, false, true},
       {PriorityMissing, SecondaryMissing, OutputMissing},
       {}},
      {"other spaces are not white space",
       {"\u200B", "\u180E", "\uFEFF", false, false, true},
       {},
       {}},
      {"same microphone", {"Mic", "Mic", "CABLE Input", false, false, true}, {SameMicrophone}, {}},
      {"ids differing by case are different",
       {"Mic", "mic", "CABLE Input", false, false, true},
       {},
       {}},
      {"virtual microphones",
       {"Line 1", "CABLE Output", "CABLE Input", true, true, true},
       {PriorityVirtual, SecondaryVirtual},
       {}},
      {"speakers as output",
       {"A", "B", "Speakers (Realtek(R) Audio)", false, false, false},
       {OutputNotVirtual, OutputLooksLikeSpeakers},
       {}},
      {"cable next to speaker is not speakers",
       {"A", "B", "Cable Speaker", false, false, true},
       {},
       {}},
      {"voicemeeter headphones are not speakers",
       {"A", "B", "VoiceMeeter Headphones", false, false, true},
       {},
       {}},
      {"headset earphone is speakers",
       {"A", "B", "Headset Earphone", false, false, true},
       {OutputLooksLikeSpeakers},
       {}},
      {"headset microphone is not speakers",
       {"A", "B", "Headset Microphone", false, false, true},
       {},
       {}},
      {"cable output only warns",
       {"A", "B", "CABLE Output (VB-Audio Virtual Cable)", false, false, true},
       {},
       {kCableOutputWarning}},
      {"priority equal to output warns",
       {"CABLE Output", "B", "CABLE Output", true, false, true},
       {PriorityVirtual},
       {kSameIdWarning, kCableOutputWarning}},
      {"empty priority equal to empty output does not warn",
       {"", "B", "", false, false, false},
       {PriorityMissing, OutputMissing},
       {}},
  };
  for (const auto& c : cases) {
    const ValidationReport report = validate_selection(c.selection);
    // The vectors compare element by element, so the order of the findings counts as well as their
    // presence.
    EXPECT_EQ(report.issues, c.issues) << c.what;
    EXPECT_EQ(report.warnings, c.warnings) << c.what;
    // Warnings have no say in ok: "CABLE Output" as output gives a warning and still passes.
    EXPECT_EQ(report.ok, c.issues.empty()) << c.what;
  }
}

TEST(DescribeIssues, JoinsMessagesOrIsAbsentWhenOk) {
  EXPECT_EQ(describe_issues(validate_selection({"", "", "", false, false, false})),
            "Select a priority microphone; Select a secondary (fallback) microphone; "
            "Select a virtual output device");
  EXPECT_EQ(describe_issues(validate_selection({"A", "B", "Speakers", false, false, false})),
            "Virtual Output must be a virtual cable (e.g. CABLE Input), not speakers; "
            "Virtual Output looks like speakers/headphones \u2014 choose CABLE Input instead");
  const ValidationReport warned =
      validate_selection({"A", "B", "CABLE Output", false, false, true});
  EXPECT_TRUE(warned.ok);
  EXPECT_FALSE(warned.warnings.empty());
  // The result is absent, not an empty string, when there are no issues, and the warnings are not
  // put in its place.
  EXPECT_EQ(describe_issues(warned), std::nullopt);
}

// The input is read as strict UTF-8. C2 A0 is the no-break space and counts as blank, but C0 A0,
// which a lenient decoder would turn into 0x20, an ordinary space, does not.
TEST(IsBlank, IllFormedBytesAreNotWhiteSpace) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \xC2\xA0 "));
  EXPECT_FALSE(is_blank(" \xC2 "));    // truncated sequence
  EXPECT_FALSE(is_blank("\xC0\xA0"));  // overlong space
}

}  // namespace
}  // namespace voxhaven::audio
