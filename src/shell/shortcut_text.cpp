/*
 * Turns typed shortcut text into modifier bits plus one key code, and turns that value back into
 * text. parse_shortcut cuts the text at each "+", trims and lower-cases the piece, then tries it
 * as a modifier and after that as a key, so the lookup helpers expect lower-case input. Each code
 * name key_code returns is accepted by key_code again once lower-cased, so what shortcut_text_form
 * writes for a parsed shortcut can be parsed again.
 */
#include "shell/shortcut_text.h"

#include <array>
#include <optional>
#include <utility>

namespace voxhaven {
namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(blanks);
  // Blank-only text has no character to keep, and returning early keeps npos out of the arithmetic
  // below.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// Several spellings share one modifier: "cmdorctrl" gives Control, while "cmd" alone gives Super.
std::optional<Modifier> modifier_named(std::string_view lower) {
  static constexpr std::array<std::pair<std::string_view, Modifier>, 13> names{{
      {"ctrl", Modifier::Control},
      {"control", Modifier::Control},
      {"ctl", Modifier::Control},
      {"cmdorctrl", Modifier::Control},
      {"commandorcontrol", Modifier::Control},
      {"alt", Modifier::Alt},
      {"option", Modifier::Alt},
      {"opt", Modifier::Alt},
      {"shift", Modifier::Shift},
      {"super", Modifier::Super},
      {"meta", Modifier::Super},
      {"cmd", Modifier::Super},
      {"command", Modifier::Super},
  }};
  for (const auto& [name, modifier] : names) {
    if (name == lower) return modifier;
  }
  return std::nullopt;
}

// Named keys: every accepted spelling (lower case) and the code it stands for.
constexpr std::array<std::pair<std::string_view, std::string_view>, 42> kNamedKeys{{
    {"space", "Space"},      {"enter", "Enter"},
    {"return", "Enter"},     {"tab", "Tab"},
    {"escape", "Escape"},    {"backspace", "Backspace"},
    {"delete", "Delete"},    {"insert", "Insert"},
    {"home", "Home"},        {"end", "End"},
    {"pageup", "PageUp"},    {"pagedown", "PageDown"},
    {"up", "ArrowUp"},       {"arrowup", "ArrowUp"},
    {"down", "ArrowDown"},   {"arrowdown", "ArrowDown"},
    {"left", "ArrowLeft"},   {"arrowleft", "ArrowLeft"},
    {"right", "ArrowRight"}, {"arrowright", "ArrowRight"},
    {"-", "Minus"},          {"minus", "Minus"},
    {"=", "Equal"},          {"equal", "Equal"},
    {"[", "BracketLeft"},    {"bracketleft", "BracketLeft"},
    {"]", "BracketRight"},   {"bracketright", "BracketRight"},
    {"\\", "Backslash"},     {"backslash", "Backslash"},
    {";", "Semicolon"},      {"semicolon", "Semicolon"},
    {"'", "Quote"},          {"quote", "Quote"},
    {",", "Comma"},          {"comma", "Comma"},
    {".", "Period"},         {"period", "Period"},
    {"/", "Slash"},          {"slash", "Slash"},
    {"`", "Backquote"},      {"backquote", "Backquote"},
}};

std::optional<std::string> function_key(std::string_view lower) {
  // A lone "f" is too short here; key_code has already taken it as the letter key.
  if (lower.size() < 2 || lower.size() > 3 || lower[0] != 'f') return std::nullopt;
  int n = 0;
  for (char c : lower.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  // A leading zero is refused, so "f05" fails although n would be 5; "f24" gives 2, then 24, and
  // "f25" is out of range.
  if (lower[1] == '0' || n < 1 || n > 24) return std::nullopt;
  return "F" + std::to_string(n);
}

std::optional<std::string> key_code(std::string_view lower) {
  if (lower.size() == 1 && lower[0] >= 'a' && lower[0] <= 'z') {
    return std::string("Key") + static_cast<char>(lower[0] - 'a' + 'A');
  }
  if (lower.size() == 1 && lower[0] >= '0' && lower[0] <= '9') {
    return std::string("Digit") + lower[0];
  }
  // The code names themselves: "KeyM", "Digit7".
  if (lower.size() == 4 && lower.starts_with("key")) return key_code(lower.substr(3));
  // The last character is checked before recursing, so "digit7" becomes "7" and then "Digit7",
  // while "digitx" falls through and ends as unknown.
  if (lower.size() == 6 && lower.starts_with("digit") && lower[5] >= '0' && lower[5] <= '9') {
    return key_code(lower.substr(5));
  }
  if (auto f = function_key(lower)) return f;
  for (const auto& [name, code] : kNamedKeys) {
    if (name == lower) return std::string(code);
  }
  return std::nullopt;
}

}  // namespace

std::expected<Shortcut, std::string> parse_shortcut(std::string_view text) {
  if (trim(text).empty()) return std::unexpected("the shortcut is empty");
  Shortcut shortcut;
  std::string_view rest = text;
  for (;;) {
    const auto plus = rest.find('+');
    const std::string_view raw = trim(rest.substr(0, plus));
    // A leading, trailing or doubled "+" leaves an empty piece, so the plus sign itself cannot be
    // given as a key.
    if (raw.empty()) return std::unexpected("empty part between \"+\" signs");
    const std::string lower = lower_ascii(raw);
    if (auto modifier = modifier_named(lower)) {
      // OR-ing lets a modifier repeat: "ctrl+control+m" just sets the Control bit again.
      shortcut.modifiers |= static_cast<std::uint8_t>(*modifier);
    } else if (auto code = key_code(lower)) {
      // Even the same key twice is refused. The message shows the stored code and the new
      // spelling, so "a+b" reports "KeyA" and "b".
      if (!shortcut.code.empty()) {
        return std::unexpected("more than one key (\"" + shortcut.code + "\" and \"" +
                               std::string(raw) + "\")");
      }
      shortcut.code = std::move(*code);
    } else {
      return std::unexpected("unknown key or modifier \"" + std::string(raw) + "\"");
    }
    // Without a further "+", substr(0, npos) above took the whole remainder, so this was the last
    // piece.
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  if (shortcut.code.empty()) return std::unexpected("the shortcut has no key, only modifiers");
  return shortcut;
}

// The order does not depend on what was typed, so equal shortcuts give equal text: "Alt+Shift+M"
// becomes "shift+alt+KeyM".
std::string shortcut_text_form(const Shortcut& shortcut) {
  std::string out;
  if (shortcut.has(Modifier::Shift)) out += "shift+";
  if (shortcut.has(Modifier::Control)) out += "control+";
  if (shortcut.has(Modifier::Alt)) out += "alt+";
  if (shortcut.has(Modifier::Super)) out += "super+";
  return out + shortcut.code;
}

}  // namespace voxhaven
