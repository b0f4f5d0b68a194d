#pragma once

// Strict JSON reading for records: the text is parsed into a tree whose
// values know where they stand in the text, and records are then read from
// the tree field by field. Every refusal is an Error whose message has the
// usual wording ("missing field `x`", "duplicate field `x`",
// "invalid type: integer `5`, expected a string", "EOF while parsing a value",
// ...) and a position; the caller chooses whether the text carries the
// " at line L column C" suffix.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace quillbay::json {

// 1-based line; column counts the bytes of that line up to and including the
// fault (0 at the very start of a line, as for an empty text).
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

struct Error {
  std::string message;
  Position position;

  // The message alone.
  const std::string& text() const { return message; }
  // The message followed by " at line L column C".
  std::string text_with_position() const;
};

template <class T>
using Expected = std::expected<T, Error>;

// Deeper nesting than this is refused while parsing.
inline constexpr std::size_t default_max_depth = 256;

class Value;
struct Member;

using Array = std::vector<Value>;
using Object = std::vector<Member>;  // members in text order, duplicates kept

class Value {
 public:
  enum class Kind { null, boolean, integer, unsigned_integer, floating, string, array, object };

  Value();
  static Value make_null(Position p);
  static Value make_bool(bool b, Position p);
  static Value make_integer(std::int64_t i, Position p);
  static Value make_unsigned(std::uint64_t u, Position p);
  static Value make_float(double d, Position p);
  static Value make_string(std::string s, Position p);
  static Value make_array(Array a, Position start, Position end);
  static Value make_object(Object o, Position start, Position end);

  Kind kind() const;
  bool is_null() const { return kind() == Kind::null; }

  // Where a fault of this value is reported: the last byte of a scalar, the
  // opening bracket of an array or object.
  Position position() const { return position_; }
  // The closing bracket of an array or object; position() for scalars.
  Position end_position() const { return end_; }

  // Each returns nullptr when the value is of another kind. Negative integers
  // are `integer`, the others `unsigned_integer`.
  const bool* boolean() const;
  const std::int64_t* integer() const;
  const std::uint64_t* unsigned_integer() const;
  const double* floating() const;
  const std::string* string() const;
  std::string* string();
  const Array* array() const;
  Array* array();
  const Object* object() const;
  Object* object();

  // The found part of a refusal: "boolean `true`", "integer `5`",
  // "floating point `1.5`", "string \"x\"", "null", "sequence", "map".
  std::string unexpected() const;
  // "invalid type: {unexpected}, expected {expected}" at this value.
  Error invalid_type(std::string_view expected) const;
  // "invalid value: {unexpected}, expected {expected}" at this value.
  Error invalid_value(std::string_view expected) const;
  // An error with any message at this value.
  Error error(std::string message) const;

 private:
  using Data = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object>;

  Value(Data data, Position start, Position end);

  Data data_;
  Position position_{};
  Position end_{};
};

struct Member {
  std::string key;
  Position key_position;  // the closing quote of the key
  Value value;
};

// Parses exactly one JSON value surrounded by nothing but white space.
// Syntax faults give "EOF while parsing a value|a string|an object|a list",
// "expected value", "expected `:`", "expected `,` or `}`",
// "expected `,` or `]`", "key must be a string", "trailing comma",
// "trailing characters", "invalid number", "number out of range",
// "invalid escape", "recursion limit exceeded", ...
Expected<Value> parse(std::string_view text, std::size_t max_depth = default_max_depth);

// Value rules. `expected` words: "a string", "a boolean", "u64", "u16", "i64".
Expected<std::string> read_string(const Value& v);
Expected<bool> read_bool(const Value& v);
// A non-negative integer that fits; negative integers and values above the
// range are "invalid value", every other kind "invalid type".
Expected<std::uint64_t> read_u64(const Value& v);
Expected<std::uint16_t> read_u16(const Value& v);
Expected<std::int64_t> read_i64(const Value& v);

// "unknown variant `{found}`, expected one of `a`, `b`, `c`"
// (or "expected `a`" for one, "there are no variants" for none).
Error unknown_variant(const Value& at, std::string_view found, std::span<const std::string_view> variants);
std::string unknown_variant_text(std::string_view found, std::span<const std::string_view> variants);

// One field of a record: its key, whether it must occur, and the rule that
// reads its value (nullopt when accepted).
struct Field {
  std::string_view name;
  bool required = true;
  std::function<std::optional<Error>(const Value&)> read;
};

// Required fields bound to a variable: std::string, bool, std::uint64_t,
// std::uint16_t, std::int64_t.
Field field(std::string_view name, std::string& out);
Field field(std::string_view name, bool& out);
Field field(std::string_view name, std::uint64_t& out);
Field field(std::string_view name, std::uint16_t& out);
Field field(std::string_view name, std::int64_t& out);
// Optional fields: a missing member or null leaves nullopt.
Field optional_field(std::string_view name, std::optional<std::string>& out);
Field optional_field(std::string_view name, std::optional<std::uint16_t>& out);
Field optional_field(std::string_view name, std::optional<std::uint64_t>& out);
Field optional_field(std::string_view name, std::optional<bool>& out);
// A field with its own rule.
Field custom_field(std::string_view name, bool required, std::function<std::optional<Error>(const Value&)> read);

// Reads a record's fields from an object or, in the element form, from an
// array whose elements are the fields in order.
//
// Object: members are visited in text order; a key that names no field is
// skipped whatever its value; a field seen twice gives "duplicate field `x`"
// (at the key); a value refused by its rule ends the read with that error;
// afterwards the first required field never seen, in field order, gives
// "missing field `x`" (at the closing brace).
//
// Array: elements are read by position; too few give
// "invalid length N, expected {expecting} with K element(s)", too many
// (checked after all fields were read) "invalid length N, expected K
// element(s) in sequence".
//
// Any other kind: "invalid type: ..., expected {expecting}", where
// `expecting` is, for example, "struct DeviceIdentity".
Expected<void> read_struct(const Value& v, std::string_view expecting, std::span<const Field> fields);
Expected<void> read_struct(const Value& v, std::string_view expecting, std::initializer_list<Field> fields);

// Reads an array element by element with `read_element` (index, element).
Expected<void> read_array(const Value& v, std::string_view expecting,
                          const std::function<std::optional<Error>(std::size_t, const Value&)>& read_element);

// The value type of what a reader (a callable from a value to Expected<T>)
// gives.
template <class Read, class Arg = const Value&>
using ReadType = typename std::invoke_result_t<Read&, Arg>::value_type;

// A list ("a sequence") whose elements `read` reads, refused at the first
// element that it refuses.
template <class Read>
Expected<std::vector<ReadType<Read>>> read_list(const Value& v, Read read) {
  std::vector<ReadType<Read>> out;
  auto done = read_array(v, "a sequence", [&](std::size_t, const Value& item) -> std::optional<Error> {
    auto element = read(item);
    if (!element) return std::move(element.error());
    out.push_back(std::move(*element));
    return std::nullopt;
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

// A field rule that reads the value with `read` into `out`.
template <class T, class Read>
std::function<std::optional<Error>(const Value&)> read_into(T& out, Read read) {
  return [&out, read = std::move(read)](const Value& v) -> std::optional<Error> {
    auto value = read(v);
    if (!value) return std::move(value.error());
    out = std::move(*value);
    return std::nullopt;
  };
}

// A required field read with `read`, such as another record's reader.
template <class T, class Read>
Field value_field(std::string_view name, T& out, Read read) {
  return custom_field(name, true, read_into(out, std::move(read)));
}

// A required field holding a list whose elements `read` reads.
template <class T, class Read>
Field list_field(std::string_view name, std::vector<T>& out, Read read) {
  return value_field(name, out, [read = std::move(read)](const Value& v) { return read_list(v, read); });
}

// Parses the whole of `text` and reads it with `read`; a refusal of either is
// its message followed by " at line L column C".
template <class Read>
Result<ReadType<Read, Value>> read_text(std::string_view text, Read read) {
  auto value = parse(text);
  if (!value) return failure(value.error().text_with_position());
  auto record = read(std::move(*value));
  if (!record) return failure(record.error().text_with_position());
  return std::move(*record);
}

// A value tagged by one of its members (for example "type").
struct Tagged {
  std::string tag;
  // An object without the tag member (other members in text order), or an
  // array without its first element.
  Value rest;
  Position tag_position;
};

// Takes the tag out of an object (the tag member may stand anywhere) or an
// array whose first element is the tag. Refusals: another kind ("invalid
// type: ..., expected {expecting}", e.g. "internally tagged enum X"), a
// missing tag or an empty array ("missing field `type`"), a repeated tag
// ("duplicate field `type`"), a tag that is not a string ("invalid type:
// ..., expected variant identifier"). Whether the tag is known is for the
// caller (see unknown_variant).
Expected<Tagged> split_tag(Value v, std::string_view tag_key, std::string_view expecting);

}  // namespace quillbay::json
