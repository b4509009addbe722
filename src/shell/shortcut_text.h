#pragma once
// Global shortcuts as values: a set of modifiers and one key named by its W3C code
// ("KeyM", "Digit1", "F5", "ArrowUp"). The shortcut service parses a user's text into
// this value and writes it back in its own text form ("shift+control+alt+KeyM").

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace voxhaven {

enum class Modifier : std::uint8_t {
  Shift = 1 << 0,
  Control = 1 << 1,
  Alt = 1 << 2,
  Super = 1 << 3,
};

struct Shortcut {
  std::uint8_t modifiers = 0;  // Modifier bits
  std::string code;            // W3C code name of the key

  bool has(Modifier m) const { return (modifiers & static_cast<std::uint8_t>(m)) != 0; }
  bool operator==(const Shortcut&) const = default;
};

// Reads "Ctrl+Alt+Shift+M": tokens separated by "+", case-insensitive, blanks around a
// token ignored. Modifiers: Ctrl/Control/Ctl/CmdOrCtrl/CommandOrControl, Alt/Option/Opt,
// Shift, Super/Meta/Cmd/Command. Keys: letters, digits, F1-F24, Space, Enter/Return, Tab,
// Escape, Backspace, Delete, Insert, Home, End, PageUp, PageDown, Up/Down/Left/Right,
// the punctuation keys - = [ ] \ ; ' , . / ` and every code name this parser writes.
// Exactly one key; the error text names the problem.
std::expected<Shortcut, std::string> parse_shortcut(std::string_view text);

// The text form: "shift+", "control+", "alt+", "super+" for the modifiers present, in
// that order, then the key's code name.
std::string shortcut_text_form(const Shortcut& shortcut);

}  // namespace voxhaven
