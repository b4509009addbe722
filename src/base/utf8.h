#pragma once
// Small UTF-8 helpers for texts that come from outside (environment, exception
// messages, file system paths) and must be handled as Unicode.

#include <cstddef>
#include <string>
#include <string_view>

namespace voxhaven::utf8 {

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values
// beyond U+10FFFF).
bool is_valid(std::string_view text);

// The text with every ill-formed sequence replaced by U+FFFD.
std::string to_valid(std::string_view text);

// The first `max_code_points` characters of valid UTF-8; never splits a character.
std::string_view prefix(std::string_view valid_text, std::size_t max_code_points);

// Decodes the character of valid UTF-8 starting at `pos`; `length` gets its size.
char32_t decode_at(std::string_view valid_text, std::size_t pos, std::size_t& length);

// Unicode White_Space property.
bool is_whitespace(char32_t c);

}  // namespace voxhaven::utf8
