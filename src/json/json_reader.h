#pragma once
// Reading JSON into records: a parsed value that keeps object keys in the order they
// were met (and, for text, every repeated key), the value rules of the settings
// fields, and one reader for records in object or positional form.
//
// Messages follow one pattern: "invalid type: {found}, expected {what}",
// "invalid value: {found}, expected {what}", "missing field `{key}`",
// "duplicate field `{key}`", "invalid length {n}, expected {what}".

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace voxhaven::json {

template <typename T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

struct Node {
  enum class Kind : std::uint8_t {
    Null,
    Boolean,
    Unsigned,
    Negative,
    Float,
    String,
    Array,
    Object
  };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  double float_value = 0.0;
  std::string text;               // a string; a number as written, when it was read from text
  std::vector<Node> items;        // array elements, or object values
  std::vector<std::string> keys;  // object keys, one per entry of `items`
};

// Where a value comes from. Text is read as written: keys in text order, a repeated
// key stays repeated. An argument was parsed by the desktop framework: each key once
// (the last occurrence), keys in byte order of their names.
enum class Origin : std::uint8_t { Text, Argument };

// Nesting deeper than this is refused, so no reader recurses without bound.
inline constexpr std::size_t kMaxDepth = 128;

// Strict JSON text: one value with only spaces, tabs, line feeds and carriage
// returns around it; no byte-order mark; numbers beyond the 64-bit float range refused.
Result<Node> parse_text(std::string_view text);

// A command argument as the framework handed it over.
Result<Node> from_argument(const nlohmann::json& value);

// How a value is named in messages, e.g. "integer `5`", "string \"x\"", "map".
std::string describe(const Node& value);
std::string invalid_type(const Node& found, std::string_view expected);

// Value rules of the record fields.
Status read_string(const Node& value, std::string& out);
Status read_bool(const Node& value, bool& out);
// Integers without fraction or exponent, 0 to 2^64-1.
Status read_u64(const Node& value, std::uint64_t& out);
// Any number, to the nearest 32-bit float; refused when that is not finite.
Status read_f32(const Node& value, float& out);

struct Field {
  std::string_view name;
  bool required;
  std::function<Status(const Node&)> read;
};

// A record as an object (fields by name, unknown keys skipped) or as a positional
// array; `record` names it in messages ("AppConfig"). Fields not met keep whatever
// the caller put there (their defaults).
Status read_record(const Node& value, Origin origin, std::string_view record,
                   std::span<const Field> fields);

}  // namespace voxhaven::json
