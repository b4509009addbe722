/*
 * Checks parse_shortcut and shortcut_text_form with tables of texts. A good text is parsed and
 * written back in one fixed form, so many spellings lead to the same result; a bad one must give
 * an exact error message. Both tables feed parameterised tests, so adding a row adds a test. The
 * last test compares parsed values directly, without going through the text form.
 */
#include <gtest/gtest.h>

#include "shell/shortcut_text.h"

namespace voxhaven {
namespace {

struct TextFormCase {
  const char* text;
  const char* form;
};

// Test names show the text, not the bytes of the case.
void PrintTo(const TextFormCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ShortcutTextForm : public testing::TestWithParam<TextFormCase> {};

TEST_P(ShortcutTextForm, ParsesToItsTextForm) {
  const auto parsed = parse_shortcut(GetParam().text);
  // The streamed error is evaluated only when the assertion fails, which is the only case where
  // there is an error to read.
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(shortcut_text_form(*parsed), GetParam().form);
}

// Case and the spaces around each part do not matter, and a repeated modifier counts once:
// "Ctrl+Ctrl+A" gives "control+KeyA". Modifiers come out as shift, control, alt, super, then the
// key's code name. The rows that start from code names check that a stored text form can be parsed
// again.
INSTANTIATE_TEST_SUITE_P(
    Texts, ShortcutTextForm,
    testing::Values(
        // modifiers come out in the fixed order whatever the order written
        TextFormCase{"Ctrl+Alt+Shift+M", "shift+control+alt+KeyM"},
        TextFormCase{"Ctrl+Alt+Shift+I", "shift+control+alt+KeyI"},
        TextFormCase{"Super+Alt+Ctrl+Shift+z", "shift+control+alt+super+KeyZ"},
        TextFormCase{" shift + control + ALT + m ", "shift+control+alt+KeyM"},
        // modifier spellings
        TextFormCase{"Control+Option+A", "control+alt+KeyA"},
        TextFormCase{"Ctl+Opt+A", "control+alt+KeyA"}, TextFormCase{"CmdOrCtrl+A", "control+KeyA"},
        TextFormCase{"CommandOrControl+A", "control+KeyA"}, TextFormCase{"Meta+A", "super+KeyA"},
        TextFormCase{"Cmd+A", "super+KeyA"}, TextFormCase{"Command+A", "super+KeyA"},
        TextFormCase{"Ctrl+Ctrl+A", "control+KeyA"},
        // keys
        TextFormCase{"M", "KeyM"}, TextFormCase{"Alt+7", "alt+Digit7"},
        TextFormCase{"Alt+0", "alt+Digit0"}, TextFormCase{"F1", "F1"},
        TextFormCase{"Shift+f12", "shift+F12"}, TextFormCase{"F24", "F24"},
        TextFormCase{"Ctrl+Space", "control+Space"}, TextFormCase{"Ctrl+Enter", "control+Enter"},
        TextFormCase{"Ctrl+Return", "control+Enter"}, TextFormCase{"Ctrl+Tab", "control+Tab"},
        TextFormCase{"Ctrl+Escape", "control+Escape"},
        TextFormCase{"Ctrl+Backspace", "control+Backspace"},
        TextFormCase{"Ctrl+Delete", "control+Delete"},
        TextFormCase{"Ctrl+Insert", "control+Insert"}, TextFormCase{"Ctrl+Home", "control+Home"},
        TextFormCase{"Ctrl+End", "control+End"}, TextFormCase{"Ctrl+PageUp", "control+PageUp"},
        TextFormCase{"Ctrl+PageDown", "control+PageDown"},
        TextFormCase{"Shift+Up", "shift+ArrowUp"}, TextFormCase{"Shift+Down", "shift+ArrowDown"},
        TextFormCase{"Shift+Left", "shift+ArrowLeft"},
        TextFormCase{"Shift+Right", "shift+ArrowRight"},
        TextFormCase{"Shift+ArrowLeft", "shift+ArrowLeft"}, TextFormCase{"Ctrl+-", "control+Minus"},
        TextFormCase{"Ctrl+=", "control+Equal"}, TextFormCase{"Ctrl+[", "control+BracketLeft"},
        TextFormCase{"Ctrl+]", "control+BracketRight"},
        TextFormCase{"Ctrl+\\", "control+Backslash"}, TextFormCase{"Ctrl+;", "control+Semicolon"},
        TextFormCase{"Ctrl+'", "control+Quote"}, TextFormCase{"Ctrl+,", "control+Comma"},
        TextFormCase{"Ctrl+.", "control+Period"}, TextFormCase{"Ctrl+/", "control+Slash"},
        TextFormCase{"Ctrl+`", "control+Backquote"},
        // the text form's own code names read back as themselves
        TextFormCase{"shift+control+alt+KeyM", "shift+control+alt+KeyM"},
        TextFormCase{"super+Digit9", "super+Digit9"},
        TextFormCase{"control+BracketLeft", "control+BracketLeft"}));

struct ErrorCase {
  const char* text;
  const char* error;
};

// GoogleTest finds this through the argument's namespace, so it must stay in the same namespace as
// ErrorCase.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ShortcutParseError : public testing::TestWithParam<ErrorCase> {};

TEST_P(ShortcutParseError, NamesTheProblem) {
  const auto parsed = parse_shortcut(GetParam().text);
  // A text that parses by mistake is shown in its text form, which tells what it was taken for.
  ASSERT_FALSE(parsed.has_value()) << shortcut_text_form(*parsed);
  EXPECT_EQ(parsed.error(), GetParam().error);
}

// "Ctrl++M" splits into "Ctrl", an empty part and "M", so the empty part is reported; a text that
// is blank as a whole has its own message. With two keys the first is named by its code name and
// the second as written: "KeyA" and "B". Function keys run from F1 to F24, so F0 and F25 are
// unknown, and so is F01 with its leading zero.
INSTANTIATE_TEST_SUITE_P(
    Texts, ShortcutParseError,
    testing::Values(ErrorCase{"", "the shortcut is empty"},
                    ErrorCase{"   ", "the shortcut is empty"},
                    ErrorCase{"Ctrl+Alt", "the shortcut has no key, only modifiers"},
                    ErrorCase{"Ctrl++M", "empty part between \"+\" signs"},
                    ErrorCase{"Ctrl+M+", "empty part between \"+\" signs"},
                    ErrorCase{"+M", "empty part between \"+\" signs"},
                    ErrorCase{"Ctrl+A+B", "more than one key (\"KeyA\" and \"B\")"},
                    ErrorCase{"Ctrl+Foo", "unknown key or modifier \"Foo\""},
                    ErrorCase{"Hyper+M", "unknown key or modifier \"Hyper\""},
                    ErrorCase{"Ctrl+F0", "unknown key or modifier \"F0\""},
                    ErrorCase{"Ctrl+F25", "unknown key or modifier \"F25\""},
                    ErrorCase{"Ctrl+F01", "unknown key or modifier \"F01\""},
                    ErrorCase{"Ctrl+!", "unknown key or modifier \"!\""},
                    ErrorCase{"Ctrl+é", "unknown key or modifier \"é\""},
                    ErrorCase{"Ctrl+KeyAB", "unknown key or modifier \"KeyAB\""}));

TEST(Shortcut, SpellingsOfOneCombinationAreEqual) {
  // The two texts differ in modifier order, modifier spelling and letter case, none of which may
  // survive in the parsed value.
  EXPECT_EQ(parse_shortcut("Ctrl+Alt+Shift+M"), parse_shortcut("shift+alt+control+m"));
  EXPECT_NE(parse_shortcut("Ctrl+M"), parse_shortcut("Super+M"));
}

}  // namespace
}  // namespace voxhaven
