/*
 * Checks, repairs, cuts and decodes UTF-8, with sequence_length() deciding for every caller what a
 * well-formed character is. is_valid() and to_valid() walk the text by its result and treat 0 as
 * an error. prefix() and decode_at() expect text that is already valid, which to_valid() can
 * produce. prefix() returns a view into the caller's bytes, so those must outlive it.
 */
#include "base/utf8.h"

namespace voxhaven::utf8 {

namespace {

// Length of the well-formed sequence at `pos`, or 0 when the bytes there are not
// one (the rules of Unicode table 3-7).
std::size_t sequence_length(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const std::size_t left = text.size() - pos;
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return 1;
  // The index is checked before the byte is read, so a sequence cut off by the end of the text
  // yields 0.
  const auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < left && byte(i) >= lo && byte(i) <= hi;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // After E0 a second byte below A0 would be an overlong form; after ED one above 9F would be a
    // surrogate (ED A0 80 is U+D800).
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // F0 needs at least 90 to reach U+10000, and F4 at most 8F to stay within U+10FFFF.
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// Length of the maximal ill-formed prefix at `pos` that is replaced by one U+FFFD.
std::size_t invalid_length(std::string_view text, std::size_t pos) {
  std::size_t n = 1;
  for (std::size_t want = 2; want <= 4 && pos + want <= text.size(); ++want) {
    // A truncated but otherwise valid start counts as one error.
    std::string_view probe = text.substr(pos, want);
    // Filler continuation bytes let a probe pass when its real bytes could begin a character. For
    // E2 82 41, E2 82 passes and 41 ends the loop, so 2 bytes are replaced and the 41 is kept.
    std::string padded(probe);
    padded.append(4 - want, static_cast<char>(0x80));
    if (sequence_length(padded, 0) == 0) break;
    n = want;
  }
  return n;
}

}  // namespace

bool is_valid(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t n = sequence_length(text, pos);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

std::string to_valid(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    if (const std::size_t n = sequence_length(text, pos); n != 0) {
      out.append(text.substr(pos, n));
      pos += n;
    } else {
      out.append("\xEF\xBF\xBD");
      pos += invalid_length(text, pos);
    }
  }
  return out;
}

std::string_view prefix(std::string_view valid_text, std::size_t max_code_points) {
  std::size_t pos = 0;
  for (std::size_t count = 0; count < max_code_points && pos < valid_text.size(); ++count) {
    pos += sequence_length(valid_text, pos);
  }
  return valid_text.substr(0, pos);
}

char32_t decode_at(std::string_view valid_text, std::size_t pos, std::size_t& length) {
  length = sequence_length(valid_text, pos);
  const auto b = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(valid_text[pos + i]));
  };
  switch (length) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    case 4:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    // Length 1 rather than 0, so a loop that advances by `length` still ends.
    default: length = 1; return U'\uFFFD';
  }
}

bool is_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace voxhaven::utf8
