#pragma once
// Writes JSON text in the program's one form: keys in the order given, texts as UTF-8
// with only `"`, `\` and U+0000-U+001F escaped, unsigned integers in full, 32-bit
// floats in their shortest round-trip form, non-finite floats as null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voxhaven {

class JsonWriter {
 public:
  // Compact: no whitespace. Pretty: one entry per line, two spaces per level,
  // ": " after keys, nothing after the final closing bracket.
  enum class Style { Compact, Pretty };

  explicit JsonWriter(Style style = Style::Compact);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  JsonWriter& key(std::string_view name);

  void string(std::string_view text);
  void boolean(bool value);
  void unsigned_integer(std::uint64_t value);
  void float32(float value);
  void null();

  void optional_string(const std::optional<std::string>& text);
  void optional_unsigned(const std::optional<std::uint64_t>& value);

  // The finished text; the writer is empty afterwards.
  std::string take();

 private:
  void before_value();
  void open(char bracket);
  void close(char bracket);
  void new_line(std::size_t depth);

  struct Level {
    bool empty = true;
  };
  Style style_;
  std::string out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

// Appends `text` as a quoted JSON string.
void append_json_string(std::string& out, std::string_view text);

// Appends the shortest decimal text that reads back as the same 32-bit float; whole
// values written without exponent keep ".0"; non-finite values give null.
void append_json_float(std::string& out, float value);

}  // namespace voxhaven
