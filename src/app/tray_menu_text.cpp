/*
 * Builds the tray's texts and packs a device's id into a menu id that can be read back.
 * `device_menu_id` writes a prefix, a colon and the id as unpadded URL-safe base64;
 * `parse_device_menu_id` splits at the colon, decodes and checks for UTF-8. Encoder and decoder
 * must change together, or a chosen menu entry no longer leads back to its device.
 */
#include "app/tray_menu_text.h"

#include <array>
#include <cstdint>
#include <cstdio>

#include "base/utf8.h"

namespace voxhaven {
namespace {

// A character's position is its value; `sextet` has to give the same number back.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// The 6-bit value of a URL-safe base64 character, or -1.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

// Counts code points, not bytes, and the ellipsis counts as one: "Mikrofon" with limit 5 becomes
// "Mikr…". A limit of 0 gives an empty text when anything has to be cut, as even the ellipsis
// would be too long.
std::string truncate_label(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  for (char byte : text) count += is_continuation(byte) ? 0 : 1;
  if (count <= limit) return std::string(text);
  if (limit == 0) return {};
  // Keep the bytes of the first limit - 1 characters: stop at the start of the next.
  std::size_t kept = 0;
  std::size_t end = 0;
  for (; end < text.size(); ++end) {
    // Continuation bytes are passed over, so the cut does not split a character: "größer" with
    // limit 4 keeps the four bytes of "grö".
    if (is_continuation(text[end])) continue;
    if (kept == limit - 1) break;
    ++kept;
  }
  std::string out(text.substr(0, end));
  out += "\u2026";
  return out;
}

std::string device_menu_id(std::string_view prefix, std::string_view id) {
  std::string out(prefix);
  out += ':';
  out.reserve(out.size() + (id.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(id[k]));
  };
  for (; i + 3 <= id.size(); i += 3) {
    const std::uint32_t group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(group >> shift) & 0x3F];
  }
  // Two or one bytes left over give three or two characters, with zero bits filling the last and
  // no "=" added: "Mic" becomes "TWlj", "Mi" becomes "TWk".
  if (id.size() - i == 2) {
    const std::uint32_t group = byte(i) << 16 | byte(i + 1) << 8;
    for (int shift : {18, 12, 6}) out += kAlphabet[(group >> shift) & 0x3F];
  } else if (id.size() - i == 1) {
    const std::uint32_t group = byte(i) << 16;
    for (int shift : {18, 12}) out += kAlphabet[(group >> shift) & 0x3F];
  }
  return out;
}

std::expected<std::string, std::string> decode_menu_base64(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int held = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int value = sextet(text[i]);
    if (value < 0) {
      // The byte itself may be anything: name it by its code, not as text.
      std::array<char, 64> message{};
      std::snprintf(message.data(), message.size(), "byte 0x%02X at %zu is not URL-safe base64",
                    static_cast<unsigned>(static_cast<unsigned char>(text[i])), i);
      return std::unexpected(std::string(message.data()));
    }
    // At most 6 bits wait from the round before, so 12 are needed at once and the mask drops only
    // bits already written out.
    bits = (bits << 6 | static_cast<std::uint32_t>(value)) & 0xFFFF;
    held += 6;
    if (held >= 8) {
      held -= 8;
      // For "TWk", W brings `held` to 12 and yields 77 ("M") with 4 bits left; k makes 10 and
      // yields 105 ("i"). The last 2 bits are filler and are dropped.
      out += static_cast<char>((bits >> held) & 0xFF);
    }
  }
  return out;
}

std::expected<DeviceMenuChoice, std::string> parse_device_menu_id(std::string_view menu_id) {
  // The first colon is the separator, so a prefix must not contain one; the base64 alphabet has
  // none.
  const auto colon = menu_id.find(':');
  if (colon == std::string_view::npos) return std::unexpected("menu id has no colon");
  auto decoded = decode_menu_base64(menu_id.substr(colon + 1));
  if (!decoded) return std::unexpected("menu id payload: " + decoded.error());
  if (!utf8::is_valid(*decoded)) {
    return std::unexpected("menu id payload is not a UTF-8 device name");
  }
  return DeviceMenuChoice{std::string(menu_id.substr(0, colon)), std::move(*decoded)};
}

std::string tray_status_line(bool running, audio::ActiveSource source) {
  if (!running) return "Status: Stopped";
  switch (source) {
    case audio::ActiveSource::Priority: return "Status: \u25CF Priority live";
    case audio::ActiveSource::Secondary: return "Status: \u25CF Fallback live";
    case audio::ActiveSource::Silence: return "Status: \u25CF Running (quiet)";
    case audio::ActiveSource::Stopped: break;
  }
  return "Status: Stopped";
}

std::string tray_tooltip(bool running, audio::ActiveSource source) {
  // Same text as `kIdleTooltip`, which set-up gives the new icon; keep the two alike.
  if (!running) return "Quellora Voxhaven \u00B7 Stopped";
  std::string_view label = "Stopped";
  switch (source) {
    case audio::ActiveSource::Priority: label = "Priority"; break;
    case audio::ActiveSource::Secondary: label = "Fallback"; break;
    case audio::ActiveSource::Silence: label = "Quiet"; break;
    case audio::ActiveSource::Stopped: break;
  }
  return "Quellora Voxhaven \u00B7 LIVE (" + std::string(label) + ")";
}

}  // namespace voxhaven
