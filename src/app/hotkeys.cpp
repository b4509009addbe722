/*
 * Turns the two shortcut texts in the settings into registrations with the shortcut service, and a
 * later press back into an action. A press is matched by copying the current texts, writing each
 * out in its parsed form and comparing it, normalised, with the pressed shortcut. Settings are
 * read under `settings_mutex`, which is released before the engine, the tray or the window is
 * touched. A toggle then updates both the tray and the page, whether or not the engine started.
 */
#include "app/hotkeys.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

#include "app/app_state.h"
#include "app/tray_ui.h"
#include "base/logging.h"
#include "base/utf8.h"
#include "settings/records_json.h"

namespace voxhaven {
namespace {

// Expects a token already lower-cased and put through `alias_of`, so "control" needs no entry
// here. A name not listed counts as a key.
bool is_modifier(std::string_view token) {
  static constexpr std::array<std::string_view, 7> kModifiers{"alt",  "cmd",   "command", "ctrl",
                                                              "meta", "shift", "super"};
  return std::ranges::find(kModifiers, token) != kModifiers.end();
}

std::string alias_of(std::string token) {
  if (token == "ctl" || token == "control" || token == "cmdorctrl" || token == "commandorcontrol") {
    return "ctrl";
  }
  if (token == "opt" || token == "option") return "alt";
  if (token == "return") return "enter";
  return token;
}

// Unicode white space off both ends. The text may be any bytes: an ill-formed
// sequence is not white space, so trimming stops there.
std::string_view trim(std::string_view text) {
  while (!text.empty()) {
    std::size_t length = 0;
    if (!utf8::is_whitespace(utf8::decode_at(text, 0, length)) || length == 0) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    // Steps back over at most three continuation bytes, as a UTF-8 character has at most four
    // bytes. For U+3000 (E3 80 80) `start` moves from the last byte to E3 and the decode gives
    // length 3.
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::size_t length = 0;
    const char32_t last = utf8::decode_at(text, start, length);
    // The character must end exactly where the text ends. With a space followed by a stray 0x80,
    // `start` lands on the space, whose length of 1 leaves a byte over, so nothing is cut.
    if (start + length != text.size() || !utf8::is_whitespace(last)) break;
    text.remove_suffix(length);
  }
  return text;
}

// The text form of what a shortcut text parses to; nothing for an empty or
// unparsable text.
std::optional<std::string> parsed_form(const std::string& text) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return std::nullopt;
  auto shortcut = parse_shortcut(trimmed);
  if (!shortcut) return std::nullopt;
  return shortcut_text_form(*shortcut);
}

void show_window(AppHandle& app) {
  auto window = app.get_window("main");
  if (!window) return;
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
}

void toggle_engine(AppHandle& app, AppState& state) {
  if (state.engine.status().running) {
    std::lock_guard lock(state.engine.control_lock());
    state.engine.stop();
  } else {
    audio::EngineConfig engine;
    {
      std::lock_guard lock(state.settings_mutex);
      engine = state.settings.engine;
    }
    // The live parameters are replaced before the start, so that the engine comes up with the
    // stored settings and not with those of an earlier run.
    state.engine.config()->replace(engine);
    if (auto started = state.engine.start(); !started) {
      logging::logger(logging::kHotkeys)->warn("hotkey start failed: {}", started.error());
    }
  }
  refresh_tray_status(app);
  app.emit("engine-status", to_json(state.engine.status()));
}

}  // namespace

std::optional<std::string> normalize_hotkey_token(std::string_view& rest) {
  while (!rest.empty()) {
    const auto plus = rest.find('+');
    // Without a further "+", `plus` is npos: the piece is all that is left and `rest` becomes
    // empty, which ends the loop. "Ctrl++M" gives an empty middle piece, which is skipped.
    const std::string_view piece = rest.substr(0, plus);
    rest = plus == std::string_view::npos ? std::string_view{} : rest.substr(plus + 1);
    const std::string_view trimmed = trim(piece);
    if (trimmed.empty()) continue;
    std::string token(trimmed);
    for (char& c : token) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return alias_of(std::move(token));
  }
  return std::nullopt;
}

std::string normalize_hotkey(std::string_view text) {
  std::vector<std::string> modifiers;
  std::optional<std::string> key;
  while (auto token = normalize_hotkey_token(text)) {
    if (is_modifier(*token)) {
      modifiers.push_back(std::move(*token));
    } else {
      // A later key replaces an earlier one: "A+Control+K" gives "ctrl+k".
      key = std::move(*token);
    }
  }
  std::ranges::stable_sort(modifiers);
  std::string out;
  for (const auto& modifier : modifiers) {
    if (!out.empty()) out += '+';
    out += modifier;
  }
  if (key) {
    if (!out.empty()) out += '+';
    out += *key;
  }
  return out;
}

bool hotkeys_equal(std::string_view a, std::string_view b) {
  return normalize_hotkey(a) == normalize_hotkey(b);
}

std::expected<void, std::string> register_hotkeys(AppHandle& app, const AppConfig& settings) {
  platform::ShortcutService& service = app.shortcuts();
  // The old registrations go first, so an error below does not bring them back. A failure of the
  // show-window shortcut leaves the toggle registered.
  service.unregister_all();
  const std::string_view toggle = trim(settings.keybinds.toggle_engine);
  const std::string_view show = trim(settings.keybinds.show_window);
  if (!toggle.empty()) {
    auto shortcut = parse_shortcut(toggle);
    if (!shortcut) {
      return std::unexpected("Invalid toggle hotkey '" + std::string(toggle) +
                             "': " + shortcut.error());
    }
    if (auto registered = service.register_shortcut(*shortcut); !registered) {
      return std::unexpected("Register toggle hotkey: " + registered.error());
    }
  }
  // The same text twice: the one registration serves as the toggle shortcut.
  if (show.empty() || show == toggle) return {};
  auto shortcut = parse_shortcut(show);
  if (!shortcut) {
    return std::unexpected("Invalid show-window hotkey '" + std::string(show) +
                           "': " + shortcut.error());
  }
  if (auto registered = service.register_shortcut(*shortcut); !registered) {
    return std::unexpected("Register show hotkey: " + registered.error());
  }
  return {};
}

void handle_hotkey(AppHandle& app, const platform::ShortcutEvent& event) {
  // A release may arrive on the service's own thread: touch nothing.
  if (event.state != platform::ShortcutState::Pressed) return;
  auto state = app.try_state<AppState>();
  if (!state) return;
  Keybinds keybinds;
  {
    std::lock_guard lock(state->settings_mutex);
    keybinds = state->settings.keybinds;
  }
  const std::string pressed = shortcut_text_form(event.shortcut);
  const auto matches = [&](const std::string& text) {
    // The stored text is parsed and written out again because the pressed shortcut comes in that
    // same written form; an empty or unparsable setting matches nothing.
    const auto form = parsed_form(text);
    return form && hotkeys_equal(pressed, *form);
  };
  // The toggle is tested first, so it wins when both settings name the same shortcut.
  if (matches(keybinds.toggle_engine)) {
    toggle_engine(app, *state);
  } else if (matches(keybinds.show_window)) {
    show_window(app);
  }
}

}  // namespace voxhaven
