#pragma once
// The tray's texts and item ids that depend on nothing but their inputs: shortened
// labels, the menu's status line, the icon's tooltip, and the ids of the device
// entries. A device entry's id carries the device name as URL-safe base64, so a name
// of any characters fits in one fixed character set after exactly one colon.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "engine/active_source.h"

namespace voxhaven {

// The first `limit` characters of `text` when it has more, the last of them replaced
// by "…"; a text of at most `limit` characters comes back unchanged. A character is a
// byte that is not a UTF-8 continuation byte together with the ones that follow it,
// so no character is ever cut.
std::string truncate_label(std::string_view text, std::size_t limit);

// "prio", "sec" or "out", ":", then the id's bytes in URL-safe base64 (RFC 4648
// section 5) without "=" padding.
std::string device_menu_id(std::string_view prefix, std::string_view id);

// URL-safe base64 without padding back to bytes: every character gives 6 bits, each
// full 8 bits a byte, bits left over at the end are dropped. Any other character, "="
// included, is an error naming it.
std::expected<std::string, std::string> decode_menu_base64(std::string_view text);

struct DeviceMenuChoice {
  std::string kind;       // the text before the first colon
  std::string device_id;  // the decoded payload; valid UTF-8
  bool operator==(const DeviceMenuChoice&) const = default;
};

// Splits a menu item id at its first colon and decodes the rest. Item ids arrive
// from the desktop's menu service and are not trusted: no colon, a bad payload or
// bytes that are not UTF-8 give an error text and nothing else.
std::expected<DeviceMenuChoice, std::string> parse_device_menu_id(std::string_view menu_id);

// "Status: Stopped", "Status: ● Priority live", ...
std::string tray_status_line(bool running, audio::ActiveSource source);
// "Quellora Voxhaven · Stopped", "Quellora Voxhaven · LIVE (Priority)", ...
std::string tray_tooltip(bool running, audio::ActiveSource source);

}  // namespace voxhaven
