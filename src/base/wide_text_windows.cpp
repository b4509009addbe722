/*
 * Converts between UTF-8 and UTF-16 one code point at a time, replacing ill-formed input instead
 * of failing. Towards UTF-16 the text is repaired first, because decode_at() needs valid UTF-8.
 * Towards UTF-8 surrogate pairs are joined here and each code point is encoded by the local `put`.
 */
#include "base/wide_text_windows.h"

#include "base/utf8.h"

namespace voxhaven::wide {

std::wstring from_utf8(std::string_view text) {
  const std::string valid = utf8::to_valid(text);
  std::wstring out;
  out.reserve(valid.size());
  for (std::size_t pos = 0; pos < valid.size();) {
    std::size_t length = 0;
    const char32_t c = utf8::decode_at(valid, pos, length);
    pos += length;
    if (c >= 0x10000) {
      // The offset above U+10000 is split into two 10-bit halves: U+1F600 gives v = F600, so D800
      // + 3D = D83D and DC00 + 200 = DE00.
      const char32_t v = c - 0x10000;
      out.push_back(static_cast<wchar_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<wchar_t>(c));
    }
  }
  return out;
}

std::string to_utf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  auto put = [&out](char32_t c) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t unit = static_cast<char16_t>(text[i]);
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (high && i + 1 < text.size()) {
      const char32_t next = static_cast<char16_t>(text[i + 1]);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        put(0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
        ++i;
        continue;
      }
    }
    // A high surrogate without its partner is replaced alone; the unit after it gets its own pass,
    // so an ordinary character there is kept.
    put(high || low ? char32_t{0xFFFD} : unit);
  }
  return out;
}

}  // namespace voxhaven::wide
