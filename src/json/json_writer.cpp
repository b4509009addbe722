#include "json/json_writer.h"

#include <charconv>
#include <cmath>

namespace voxhaven {

JsonWriter::JsonWriter(Style style) : style_(style) { out_.reserve(128); }

void JsonWriter::new_line(std::size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

// Separator and, in pretty form, line break before an entry of an object (at its key)
// or an array (at its value). A value right after its key needs neither.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (!level.empty) out_.push_back(',');
  level.empty = false;
  if (style_ == Style::Pretty) new_line(levels_.size());
}

void JsonWriter::open(char bracket) {
  before_value();
  out_.push_back(bracket);
  levels_.push_back(Level{});
}

void JsonWriter::close(char bracket) {
  const bool empty = levels_.back().empty;
  levels_.pop_back();
  if (style_ == Style::Pretty && !empty) new_line(levels_.size());
  out_.push_back(bracket);
}

void JsonWriter::begin_object() { open('{'); }
void JsonWriter::end_object() { close('}'); }
void JsonWriter::begin_array() { open('['); }
void JsonWriter::end_array() { close(']'); }

JsonWriter& JsonWriter::key(std::string_view name) {
  before_value();
  append_json_string(out_, name);
  out_.append(style_ == Style::Pretty ? ": " : ":");
  after_key_ = true;
  return *this;
}

void JsonWriter::string(std::string_view text) {
  before_value();
  append_json_string(out_, text);
}

void JsonWriter::boolean(bool value) {
  before_value();
  out_.append(value ? "true" : "false");
}

void JsonWriter::unsigned_integer(std::uint64_t value) {
  before_value();
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out_.append(digits, end);
}

void JsonWriter::float32(float value) {
  before_value();
  append_json_float(out_, value);
}

void JsonWriter::null() {
  before_value();
  out_.append("null");
}

void JsonWriter::optional_string(const std::optional<std::string>& text) {
  if (text) {
    string(*text);
  } else {
    null();
  }
}

void JsonWriter::optional_unsigned(const std::optional<std::uint64_t>& value) {
  if (value) {
    unsigned_integer(*value);
  } else {
    null();
  }
}

std::string JsonWriter::take() {
  std::string text = std::move(out_);
  out_.clear();
  levels_.clear();
  after_key_ = false;
  return text;
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default:
        if (byte < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0xf]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

namespace {

// The shortest digits that read back as `value`, laid out as std::to_chars would
// (plain or exponent form, whichever is shorter, plain on a tie). to_chars' own plain
// form spells a large whole value's exact digits (102563328) instead of the shortest
// ones (102563330), so the layout is done here.
std::string shortest_float_text(float value) {
  char scientific[32];
  const char* end = std::to_chars(scientific, scientific + sizeof scientific, value,
                                  std::chars_format::scientific)
                        .ptr;
  const std::string_view text(scientific, static_cast<std::size_t>(end - scientific));
  const std::size_t e = text.find('e');
  const bool negative = text.front() == '-';
  std::string digits;
  for (const char c : text.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view power = text.substr(e + 1);
  if (power.front() == '+') power.remove_prefix(1);
  std::from_chars(power.data(), power.data() + power.size(), exponent);

  const int count = static_cast<int>(digits.size());
  std::string plain = negative ? "-" : "";
  if (exponent >= count - 1) {
    plain += digits + std::string(static_cast<std::size_t>(exponent - (count - 1)), '0');
  } else if (exponent >= 0) {
    const auto point = static_cast<std::size_t>(exponent + 1);
    plain += digits.substr(0, point) + "." + digits.substr(point);
  } else {
    plain += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  }
  return plain.size() <= text.size() ? plain : std::string(text);
}

}  // namespace

void append_json_float(std::string& out, float value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  std::string text = shortest_float_text(value);
  // Many JSON readers (the page's among them) read through a 64-bit float, and for a
  // rare value such as 7.038531e-26 the shortest text lies so close to the midpoint of
  // two 32-bit floats that this double rounding lands on the neighbour. Nine digits
  // always stay clear of the midpoint.
  double read_back = 0.0;
  std::from_chars(text.data(), text.data() + text.size(), read_back);
  if (static_cast<float>(read_back) != value) {
    char digits[32];
    char* end =
        std::to_chars(digits, digits + sizeof digits, value, std::chars_format::general, 9).ptr;
    text.assign(digits, end);
  }
  out.append(text);
  if (text.find_first_of(".e") == std::string::npos) out.append(".0");
}

}  // namespace voxhaven
