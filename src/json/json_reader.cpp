/*
 * Turns JSON into a Node tree and fills records from it. JSON text goes through the nlohmann event
 * parser, whose events TreeBuilder collects, while an already parsed argument is copied by
 * convert. Both end in the same Node form, and read_record then picks the object or the positional
 * reader, which hands each value to the matching field's `read`. Errors travel back as message
 * strings, and the first one ends the work.
 */
#include "json/json_reader.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "json/json_writer.h"

namespace voxhaven::json {

namespace {

std::unexpected<std::string> fail(std::string message) {
  return std::unexpected(std::move(message));
}

Node make(Node::Kind kind) {
  Node node;
  node.kind = kind;
  return node;
}

// Builds a Node tree from the parser's events, keeping every key in text order.
// Open containers wait on a stack and join their parent when they close.
class TreeBuilder {
 public:
  using json = nlohmann::json;

  bool null() { return add(Node{}); }
  bool boolean(bool value) {
    Node node = make(Node::Kind::Boolean);
    node.boolean = value;
    return add(std::move(node));
  }
  bool number_integer(json::number_integer_t value) {
    // The parser hands non-negative integers to number_unsigned; "-0" lands here.
    if (value >= 0) return number_unsigned(static_cast<json::number_unsigned_t>(value));
    Node node = make(Node::Kind::Negative);
    node.negative_value = value;
    return add(std::move(node));
  }
  bool number_unsigned(json::number_unsigned_t value) {
    Node node = make(Node::Kind::Unsigned);
    node.unsigned_value = value;
    return add(std::move(node));
  }
  // Keeps the number as written beside its 64-bit reading, because read_f32 rounds from the text
  // to avoid rounding twice.
  bool number_float(json::number_float_t value, const json::string_t& raw) {
    Node node = make(Node::Kind::Float);
    node.float_value = value;
    node.text = raw;
    return add(std::move(node));
  }
  bool string(json::string_t& value) {
    Node node = make(Node::Kind::String);
    node.text = std::move(value);
    return add(std::move(node));
  }
  bool binary(json::binary_t& /*value*/) {
    error_ = "invalid type: byte array, expected JSON text";
    return false;
  }
  bool start_object(std::size_t /*size*/) { return open(Node::Kind::Object); }
  // The key goes in before its value arrives. While a nested value is still open, its parent has
  // one key more than items; when the value closes the two lists match again, so keys[i] belongs
  // to items[i].
  bool key(json::string_t& name) {
    open_.back().keys.push_back(std::move(name));
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t /*size*/) { return open(Node::Kind::Array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const nlohmann::detail::exception& error) {
    error_ = error.what();
    return false;
  }

  Node take_root() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  bool add(Node node) {
    if (open_.empty()) {
      root_ = std::move(node);
    } else {
      open_.back().items.push_back(std::move(node));
    }
    return true;
  }
  // Counts the containers already open, so 128 levels pass and the 129th is refused. Scalars
  // inside the deepest level are still accepted.
  bool open(Node::Kind kind) {
    if (open_.size() >= kMaxDepth) {
      error_ = "recursion limit exceeded";
      return false;
    }
    open_.push_back(make(kind));
    return true;
  }
  // The node must leave the stack before add runs, or it would be appended to itself instead of to
  // its parent. For `[[1]]` the inner array joins the outer one, and the outer one then finds the
  // stack empty and becomes the root.
  bool close() {
    Node node = std::move(open_.back());
    open_.pop_back();
    return add(std::move(node));
  }

  std::vector<Node> open_;
  Node root_;
  std::string error_;
};

// Copies a parsed value recursively. `depth` counts the containers around the value, so starting
// from 0 the limit matches TreeBuilder's: 128 nested containers pass and one more fails.
Result<Node> convert(const nlohmann::json& value, std::size_t depth) {
  using value_t = nlohmann::json::value_t;
  Node node;
  switch (value.type()) {
    case value_t::null: return node;
    case value_t::boolean:
      node.kind = Node::Kind::Boolean;
      node.boolean = value.get<bool>();
      return node;
    case value_t::number_unsigned:
      node.kind = Node::Kind::Unsigned;
      node.unsigned_value = value.get<std::uint64_t>();
      return node;
    case value_t::number_integer: {
      const auto number = value.get<std::int64_t>();
      // The library may hold a non-negative number as signed. Filing it as Unsigned gives 5 the
      // same kind from either source, and read_u64 accepts it.
      if (number >= 0) {
        node.kind = Node::Kind::Unsigned;
        node.unsigned_value = static_cast<std::uint64_t>(number);
      } else {
        node.kind = Node::Kind::Negative;
        node.negative_value = number;
      }
      return node;
    }
    case value_t::number_float:
      // `text` stays empty here since the written digits are gone, and read_f32 takes that as the
      // sign to round from the 64-bit value.
      node.kind = Node::Kind::Float;
      node.float_value = value.get<double>();
      return node;
    case value_t::string:
      node.kind = Node::Kind::String;
      node.text = value.get_ref<const std::string&>();
      return node;
    case value_t::array:
    case value_t::object: {
      if (depth >= kMaxDepth) return fail("recursion limit exceeded");
      const bool is_object = value.is_object();
      node.kind = is_object ? Node::Kind::Object : Node::Kind::Array;
      // Object members come in the map's order: byte order of the names.
      for (auto it = value.begin(); it != value.end(); ++it) {
        auto item = convert(it.value(), depth + 1);
        if (!item) return item;
        if (is_object) node.keys.push_back(it.key());
        node.items.push_back(std::move(*item));
      }
      return node;
    }
    case value_t::binary:
    case value_t::discarded: break;
  }
  return fail("invalid type: byte array, expected a JSON value");
}

// Shortest text of a 64-bit float for messages, "1.0" style for whole values.
std::string float_text(double value) {
  if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : (value > 0 ? "inf" : "-inf");
  char digits[32];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  std::string text(digits, end);
  // to_chars writes 5.0 as `5`, which would read like an integer in a message, so it becomes
  // `5.0`; `1e+30` already shows its kind and stays.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// Nearest 32-bit float. Magnitudes from FLT_MAX plus half an ulp upward round to
// infinity; the cast alone would be undefined there.
float nearest_float(double value) {
  constexpr double kOverflow = 0x1.ffffffp127;
  // The limit itself counts as overflow, because a tie at the midpoint rounds away from FLT_MAX.
  // NaN fails this comparison and passes through the cast as NaN.
  if (std::fabs(value) >= kOverflow) {
    constexpr float kInfinity = std::numeric_limits<float>::infinity();
    return value > 0 ? kInfinity : -kInfinity;
  }
  return static_cast<float>(value);
}

// Nearest 32-bit float to a number's text, rounded once: through a 64-bit float first,
// a text near the midpoint of two 32-bit floats can land on the wrong one. `value` is
// the text's 64-bit reading, which tells overflow from underflow.
float nearest_float(std::string_view text, double value) {
  float number = 0.0f;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // from_chars reports both directions with the same error and leaves `number` alone, so the
  // 64-bit value decides: `1e39` becomes infinity, `-1e-60` becomes negative zero.
  if (error == std::errc::result_out_of_range) {
    if (std::fabs(value) >= 1.0) return nearest_float(value);
    return std::signbit(value) ? -0.0f : 0.0f;
  }
  if (error != std::errc() || end != text.data() + text.size()) return nearest_float(value);
  return number;
}

}  // namespace

Result<Node> parse_text(std::string_view text) {
  // The parser itself would skip a byte-order mark; the settings text may not have one.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("expected value, found byte-order mark");
  TreeBuilder builder;
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                            nlohmann::json::input_format_t::json,
                                            /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) return fail(builder.error().empty() ? "malformed JSON text" : builder.error());
  return builder.take_root();
}

Result<Node> from_argument(const nlohmann::json& value) { return convert(value, 0); }

std::string describe(const Node& value) {
  switch (value.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Boolean: return value.boolean ? "boolean `true`" : "boolean `false`";
    case Node::Kind::Unsigned: return "integer `" + std::to_string(value.unsigned_value) + "`";
    case Node::Kind::Negative: return "integer `" + std::to_string(value.negative_value) + "`";
    case Node::Kind::Float: return "floating point `" + float_text(value.float_value) + "`";
    case Node::Kind::String: {
      std::string text = "string ";
      append_json_string(text, value.text);
      return text;
    }
    case Node::Kind::Array: return "sequence";
    case Node::Kind::Object: return "map";
  }
  return "value";
}

std::string invalid_type(const Node& found, std::string_view expected) {
  return "invalid type: " + describe(found) + ", expected " + std::string(expected);
}

// On a mismatch `out` is left as it was, so a default placed there by the caller survives; the
// readers below keep the same rule.
Status read_string(const Node& value, std::string& out) {
  if (value.kind != Node::Kind::String) return fail(invalid_type(value, "a string"));
  out = value.text;
  return {};
}

Status read_bool(const Node& value, bool& out) {
  if (value.kind != Node::Kind::Boolean) return fail(invalid_type(value, "a boolean"));
  out = value.boolean;
  return {};
}

// The kind decides, not the value: 5.0 is refused as a wrong type although it is whole, while -3
// has the right type and is refused as a wrong value.
Status read_u64(const Node& value, std::uint64_t& out) {
  switch (value.kind) {
    case Node::Kind::Unsigned: out = value.unsigned_value; return {};
    case Node::Kind::Negative: return fail("invalid value: " + describe(value) + ", expected u64");
    default: return fail(invalid_type(value, "u64"));
  }
}

Status read_f32(const Node& value, float& out) {
  switch (value.kind) {
    // Even 2^64-1 lies far inside the 32-bit float range, so integers need no finite check, but
    // they can lose digits: 16777217 becomes 16777216.
    case Node::Kind::Unsigned: out = static_cast<float>(value.unsigned_value); return {};
    case Node::Kind::Negative: out = static_cast<float>(value.negative_value); return {};
    case Node::Kind::Float: {
      const float number = value.text.empty() ? nearest_float(value.float_value)
                                              : nearest_float(value.text, value.float_value);
      // A non-finite value would be saved as null and spoil the whole settings file.
      if (!std::isfinite(number)) {
        return fail("invalid value: " + describe(value) + ", expected a finite f32");
      }
      out = number;
      return {};
    }
    default: return fail(invalid_type(value, "f32"));
  }
}

namespace {

// Walks the value's entries rather than the fields, so the first bad entry in key order is the
// error reported. Entries before it have already been passed to their `read`, so a failed record
// may be partly filled.
Status read_object(const Node& value, Origin origin, std::span<const Field> fields) {
  std::vector<bool> seen(fields.size(), false);
  for (std::size_t i = 0; i < value.keys.size(); ++i) {
    const std::string& key = value.keys[i];
    std::size_t index = 0;
    while (index < fields.size() && fields[index].name != key) ++index;
    if (index == fields.size()) continue;  // names no field: skipped
    if (seen[index] && origin == Origin::Text) return fail("duplicate field `" + key + "`");
    seen[index] = true;
    if (auto status = fields[index].read(value.items[i]); !status) return status;
  }
  for (std::size_t index = 0; index < fields.size(); ++index) {
    if (fields[index].required && !seen[index]) {
      return fail("missing field `" + std::string(fields[index].name) + "`");
    }
  }
  return {};
}

// Matches items to fields by position, so the order of `fields` is part of the format: inserting
// one in the middle shifts the meaning of existing arrays. A short array is fine while the fields
// left over are optional.
Status read_positional(const Node& value, Origin origin, std::string_view record,
                       std::span<const Field> fields) {
  const std::size_t count = value.items.size();
  for (std::size_t index = 0; index < fields.size(); ++index) {
    if (index < count) {
      if (auto status = fields[index].read(value.items[index]); !status) return status;
    } else if (fields[index].required) {
      // The number is the position of the first required field without an item: two items for
      // three required fields give `invalid length 2`.
      return fail("invalid length " + std::to_string(index) + ", expected struct " +
                  std::string(record) + " with " + std::to_string(fields.size()) + " elements");
    }
  }
  if (count > fields.size()) {
    if (origin == Origin::Text) return fail("trailing characters in array");
    return fail("invalid length " + std::to_string(count) + ", expected fewer elements in array");
  }
  return {};
}

}  // namespace

Status read_record(const Node& value, Origin origin, std::string_view record,
                   std::span<const Field> fields) {
  switch (value.kind) {
    case Node::Kind::Object: return read_object(value, origin, fields);
    case Node::Kind::Array: return read_positional(value, origin, record, fields);
    default: return fail(invalid_type(value, "struct " + std::string(record)));
  }
}

}  // namespace voxhaven::json
