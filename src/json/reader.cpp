#include "json/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <limits>

#include <nlohmann/json.hpp>

namespace quillbay::json {

std::string Error::text_with_position() const {
  return message + " at line " + std::to_string(position.line) + " column " + std::to_string(position.column);
}

Value::Value() : data_(nullptr) {}
Value::Value(Data data, Position start, Position end) : data_(std::move(data)), position_(start), end_(end) {}
Value Value::make_null(Position p) { return Value(nullptr, p, p); }
Value Value::make_bool(bool b, Position p) { return Value(b, p, p); }
Value Value::make_integer(std::int64_t i, Position p) { return Value(i, p, p); }
Value Value::make_unsigned(std::uint64_t u, Position p) { return Value(u, p, p); }
Value Value::make_float(double d, Position p) { return Value(d, p, p); }
Value Value::make_string(std::string s, Position p) { return Value(std::move(s), p, p); }
Value Value::make_array(Array a, Position start, Position end) { return Value(std::move(a), start, end); }
Value Value::make_object(Object o, Position start, Position end) { return Value(std::move(o), start, end); }

Value::Kind Value::kind() const { return static_cast<Kind>(data_.index()); }
const bool* Value::boolean() const { return std::get_if<bool>(&data_); }
const std::int64_t* Value::integer() const { return std::get_if<std::int64_t>(&data_); }
const std::uint64_t* Value::unsigned_integer() const { return std::get_if<std::uint64_t>(&data_); }
const double* Value::floating() const { return std::get_if<double>(&data_); }
const std::string* Value::string() const { return std::get_if<std::string>(&data_); }
std::string* Value::string() { return std::get_if<std::string>(&data_); }
const Array* Value::array() const { return std::get_if<Array>(&data_); }
Array* Value::array() { return std::get_if<Array>(&data_); }
const Object* Value::object() const { return std::get_if<Object>(&data_); }
Object* Value::object() { return std::get_if<Object>(&data_); }

namespace {

std::string format_float(double d) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d);
  std::string text(buffer, ec == std::errc{} ? end : buffer);
  if (text.find_first_not_of("-0123456789") == std::string::npos) {
    text += ".0";
  }
  return text;
}

std::string quote_for_message(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static const char* hex = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += hex[c >> 4];
          out += hex[c & 15];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string Value::unexpected() const {
  switch (kind()) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return std::string("boolean `") + (*boolean() ? "true" : "false") + "`";
    case Kind::integer:
      return "integer `" + std::to_string(*integer()) + "`";
    case Kind::unsigned_integer:
      return "integer `" + std::to_string(*unsigned_integer()) + "`";
    case Kind::floating:
      return "floating point `" + format_float(*floating()) + "`";
    case Kind::string:
      return "string " + quote_for_message(*string());
    case Kind::array:
      return "sequence";
    case Kind::object:
      return "map";
  }
  return "value";
}

Error Value::invalid_type(std::string_view expected) const {
  return error("invalid type: " + unexpected() + ", expected " + std::string(expected));
}

Error Value::invalid_value(std::string_view expected) const {
  return error("invalid value: " + unexpected() + ", expected " + std::string(expected));
}

Error Value::error(std::string message) const { return Error{std::move(message), position_}; }

// ---------------------------------------------------------------------------
// Parsing

namespace {

// Lets the SAX handler see how many bytes the lexer has taken.
struct CountingIterator {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  const char* base = nullptr;
  std::size_t* consumed = nullptr;

  reference operator*() const { return *p; }
  CountingIterator& operator++() {
    ++p;
    *consumed = static_cast<std::size_t>(p - base);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& other) const { return p == other.p; }
};

class LineIndex {
 public:
  explicit LineIndex(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') starts_.push_back(i + 1);
    }
  }
  // Position after `count` bytes have been read: the line of the last byte
  // read and the number of bytes of that line read so far.
  Position after(std::size_t count) const {
    auto it = std::upper_bound(starts_.begin(), starts_.end(), count);
    std::size_t line = static_cast<std::size_t>(it - starts_.begin()) + 1;
    std::size_t start = it == starts_.begin() ? 0 : *(it - 1);
    return Position{line, count - start};
  }
  // Position of the byte at `offset`.
  Position at(std::size_t offset) const {
    auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
    std::size_t line = static_cast<std::size_t>(it - starts_.begin()) + 1;
    std::size_t start = it == starts_.begin() ? 0 : *(it - 1);
    return Position{line, offset - start + 1};
  }

 private:
  std::vector<std::size_t> starts_;
};

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

class Builder {
 public:
  using json = nlohmann::json;

  Builder(std::string_view text, std::size_t max_depth) : text_(text), lines_(text), max_depth_(max_depth) {}

  std::size_t* consumed() { return &consumed_; }
  std::optional<Value>& root() { return root_; }
  std::optional<Error>& error() { return error_; }

  bool null() { return add(Value::make_null(last_byte())); }
  bool boolean(bool b) { return add(Value::make_bool(b, last_byte())); }
  bool number_integer(json::number_integer_t i) { return add(Value::make_integer(i, number_end())); }
  bool number_unsigned(json::number_unsigned_t u) { return add(Value::make_unsigned(u, number_end())); }
  bool number_float(json::number_float_t d, const json::string_t&) { return add(Value::make_float(d, number_end())); }
  bool string(json::string_t& s) { return add(Value::make_string(std::move(s), last_byte())); }
  bool binary(json::binary_t&) { return false; }

  bool start_object(std::size_t) { return open(true); }
  bool key(json::string_t& k) {
    Frame& f = stack_.back();
    f.key = std::move(k);
    f.key_position = last_byte();
    f.has_key = true;
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& ex) {
    std::size_t offset = std::min(position, text_.size());
    bool at_eof = position > text_.size();
    error_ = Error{describe(ex.what(), last_token, at_eof), lines_.after(offset)};
    return false;
  }

 private:
  struct Frame {
    bool object = false;
    Position start;
    Array elements;
    Object members;
    std::string key;
    Position key_position;
    bool has_key = false;
  };

  Position last_byte() const { return lines_.at(consumed_ == 0 ? 0 : consumed_ - 1); }

  // The lexer reads one byte past a number unless the text ends there.
  Position number_end() const {
    std::size_t end = consumed_;
    if (end > 0 && (text_[end - 1] < '0' || text_[end - 1] > '9')) --end;
    return lines_.at(end == 0 ? 0 : end - 1);
  }

  bool add(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (f.object) {
      f.members.push_back(Member{std::move(f.key), f.key_position, std::move(v)});
      f.has_key = false;
    } else {
      f.elements.push_back(std::move(v));
    }
    return true;
  }

  bool open(bool object) {
    Position here = last_byte();
    if (stack_.size() >= max_depth_) {
      error_ = Error{"recursion limit exceeded", here};
      return false;
    }
    Frame f;
    f.object = object;
    f.start = here;
    stack_.push_back(std::move(f));
    return true;
  }

  bool close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    Position end = last_byte();
    return add(f.object ? Value::make_object(std::move(f.members), f.start, end)
                        : Value::make_array(std::move(f.elements), f.start, end));
  }

  bool top_is_empty_array() const { return !stack_.empty() && !stack_.back().object && stack_.back().elements.empty(); }
  bool top_is_fresh_object() const {
    return !stack_.empty() && stack_.back().object && stack_.back().members.empty() && !stack_.back().has_key;
  }
  bool top_has_items() const {
    return !stack_.empty() && (stack_.back().object ? !stack_.back().members.empty() : !stack_.back().elements.empty());
  }

  static std::string lexer_error(std::string_view detail, bool at_eof) {
    if (starts_with(detail, "invalid string")) {
      if (at_eof) return "EOF while parsing a string";
      if (detail.find("control character") != std::string_view::npos) {
        return "control character (\\u0000-\\u001F) found while parsing a string";
      }
      if (detail.find("backslash") != std::string_view::npos || detail.find("hex digits") != std::string_view::npos) {
        return "invalid escape";
      }
      if (detail.find("surrogate") != std::string_view::npos) return "lone leading surrogate in hex escape";
      return "invalid unicode code point";
    }
    if (at_eof) return "EOF while parsing a value";
    if (starts_with(detail, "invalid number")) return "invalid number";
    return "";
  }

  // Turns the lexer's and parser's account of a fault into our wording.
  std::string describe(std::string_view what, std::string_view last_token, bool at_eof) const {
    if (what.find("; expected end of input") != std::string_view::npos) return "trailing characters";
    // A number too large for a double.
    if (what.find("number overflow") != std::string_view::npos) return "number out of range";

    std::string_view context;
    if (auto at = what.find("while parsing "); at != std::string_view::npos) {
      auto rest = what.substr(at + 14);
      context = rest.substr(0, rest.find(" -"));
    }
    std::string_view detail;
    if (auto at = what.find("- "); at != std::string_view::npos) detail = what.substr(at + 2);
    bool lexer = !starts_with(detail, "unexpected ");
    std::string_view token;
    if (!lexer) {
      token = detail.substr(11);
      token = token.substr(0, token.find(';'));
    }
    bool eof = at_eof && (lexer || token == "end of input");

    if (context == "object separator") return eof ? "EOF while parsing an object" : "expected `:`";
    if (context == "object") return eof ? "EOF while parsing an object" : "expected `,` or `}`";
    if (context == "array") return eof ? "EOF while parsing a list" : "expected `,` or `]`";
    if (context == "object key") {
      if (lexer && starts_with(detail, "invalid string")) return lexer_error(detail, at_eof);
      if (eof) return top_is_fresh_object() ? "EOF while parsing an object" : "EOF while parsing a value";
      if (token == "'}'" && top_has_items()) return "trailing comma";
      return "key must be a string";
    }
    // A value was expected.
    if (lexer) {
      std::string text = lexer_error(detail, at_eof);
      if (!text.empty()) return text;
      char first = last_token.empty() ? '\0' : last_token.front();
      return first == 't' || first == 'f' || first == 'n' ? "expected ident" : "expected value";
    }
    if (eof) return top_is_empty_array() ? "EOF while parsing a list" : "EOF while parsing a value";
    if (token == "']'" && top_has_items()) return "trailing comma";
    return "expected value";
  }

  std::string_view text_;
  LineIndex lines_;
  std::size_t max_depth_;
  std::size_t consumed_ = 0;
  std::vector<Frame> stack_;
  std::optional<Value> root_;
  std::optional<Error> error_;
};

}  // namespace

Expected<Value> parse(std::string_view text, std::size_t max_depth) {
  // The lexer would skip a byte-order mark; it is not white space.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(Error{"expected value", Position{1, 1}});
  Builder builder(text, max_depth);
  CountingIterator first{text.data(), text.data(), builder.consumed()};
  CountingIterator last{text.data() + text.size(), text.data(), builder.consumed()};
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(first, last, &builder);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok || !builder.root()) {
    if (builder.error()) return std::unexpected(*builder.error());
    return std::unexpected(Error{"expected value", LineIndex(text).after(0)});
  }
  // The lexer takes a NUL byte for the end of the input; after a complete
  // value it can only be trailing.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected(Error{"trailing characters", LineIndex(text).at(nul)});
  }
  return std::move(*builder.root());
}

// ---------------------------------------------------------------------------
// Value rules

Expected<std::string> read_string(const Value& v) {
  if (const std::string* s = v.string()) return *s;
  return std::unexpected(v.invalid_type("a string"));
}

Expected<bool> read_bool(const Value& v) {
  if (const bool* b = v.boolean()) return *b;
  return std::unexpected(v.invalid_type("a boolean"));
}

Expected<std::uint64_t> read_u64(const Value& v) {
  if (const std::uint64_t* u = v.unsigned_integer()) return *u;
  if (v.integer()) return std::unexpected(v.invalid_value("u64"));
  return std::unexpected(v.invalid_type("u64"));
}

Expected<std::uint16_t> read_u16(const Value& v) {
  if (const std::uint64_t* u = v.unsigned_integer()) {
    if (*u <= std::numeric_limits<std::uint16_t>::max()) return static_cast<std::uint16_t>(*u);
    return std::unexpected(v.invalid_value("u16"));
  }
  if (v.integer()) return std::unexpected(v.invalid_value("u16"));
  return std::unexpected(v.invalid_type("u16"));
}

Expected<std::int64_t> read_i64(const Value& v) {
  if (const std::int64_t* i = v.integer()) return *i;
  if (const std::uint64_t* u = v.unsigned_integer()) {
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(*u);
    return std::unexpected(v.invalid_value("i64"));
  }
  return std::unexpected(v.invalid_type("i64"));
}

std::string unknown_variant_text(std::string_view found, std::span<const std::string_view> variants) {
  std::string text = "unknown variant `" + std::string(found) + "`, ";
  if (variants.empty()) return text + "there are no variants";
  text += variants.size() == 1 ? "expected " : "expected one of ";
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (i > 0) text += ", ";
    text += "`" + std::string(variants[i]) + "`";
  }
  return text;
}

Error unknown_variant(const Value& at, std::string_view found, std::span<const std::string_view> variants) {
  return at.error(unknown_variant_text(found, variants));
}

// ---------------------------------------------------------------------------
// Fields and records

namespace {

template <class T, class Rule>
Field bind(std::string_view name, T& out, Rule rule) {
  return Field{name, true, [&out, rule](const Value& v) -> std::optional<Error> {
                 auto r = rule(v);
                 if (!r) return r.error();
                 out = std::move(*r);
                 return std::nullopt;
               }};
}

template <class T, class Rule>
Field bind_optional(std::string_view name, std::optional<T>& out, Rule rule) {
  return Field{name, false, [&out, rule](const Value& v) -> std::optional<Error> {
                 if (v.is_null()) {
                   out.reset();
                   return std::nullopt;
                 }
                 auto r = rule(v);
                 if (!r) return r.error();
                 out = std::move(*r);
                 return std::nullopt;
               }};
}

std::string elements(std::size_t n) { return std::to_string(n) + (n == 1 ? " element" : " elements"); }

}  // namespace

Field field(std::string_view name, std::string& out) { return bind(name, out, read_string); }
Field field(std::string_view name, bool& out) { return bind(name, out, read_bool); }
Field field(std::string_view name, std::uint64_t& out) { return bind(name, out, read_u64); }
Field field(std::string_view name, std::uint16_t& out) { return bind(name, out, read_u16); }
Field field(std::string_view name, std::int64_t& out) { return bind(name, out, read_i64); }
Field optional_field(std::string_view name, std::optional<std::string>& out) {
  return bind_optional(name, out, read_string);
}
Field optional_field(std::string_view name, std::optional<std::uint16_t>& out) {
  return bind_optional(name, out, read_u16);
}
Field optional_field(std::string_view name, std::optional<std::uint64_t>& out) {
  return bind_optional(name, out, read_u64);
}
Field optional_field(std::string_view name, std::optional<bool>& out) { return bind_optional(name, out, read_bool); }
Field custom_field(std::string_view name, bool required, std::function<std::optional<Error>(const Value&)> read) {
  return Field{name, required, std::move(read)};
}

Expected<void> read_struct(const Value& v, std::string_view expecting, std::span<const Field> fields) {
  if (const Object* members = v.object()) {
    std::vector<bool> seen(fields.size(), false);
    for (const Member& m : *members) {
      auto it = std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.name == m.key; });
      if (it == fields.end()) continue;
      std::size_t i = static_cast<std::size_t>(it - fields.begin());
      if (seen[i]) return std::unexpected(Error{"duplicate field `" + m.key + "`", m.key_position});
      seen[i] = true;
      if (auto e = it->read(m.value)) return std::unexpected(std::move(*e));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && fields[i].required) {
        return std::unexpected(Error{"missing field `" + std::string(fields[i].name) + "`", v.end_position()});
      }
    }
    return {};
  }
  if (const Array* items = v.array()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= items->size()) {
        return std::unexpected(Error{"invalid length " + std::to_string(items->size()) + ", expected " +
                                         std::string(expecting) + " with " + elements(fields.size()),
                                     v.end_position()});
      }
      if (auto e = fields[i].read((*items)[i])) return std::unexpected(std::move(*e));
    }
    if (items->size() > fields.size()) {
      return std::unexpected(Error{
          "invalid length " + std::to_string(items->size()) + ", expected " + elements(fields.size()) + " in sequence",
          v.end_position()});
    }
    return {};
  }
  return std::unexpected(v.invalid_type(expecting));
}

Expected<void> read_struct(const Value& v, std::string_view expecting, std::initializer_list<Field> fields) {
  return read_struct(v, expecting, std::span<const Field>(fields.begin(), fields.size()));
}

Expected<void> read_array(const Value& v, std::string_view expecting,
                          const std::function<std::optional<Error>(std::size_t, const Value&)>& read_element) {
  const Array* items = v.array();
  if (!items) return std::unexpected(v.invalid_type(expecting));
  for (std::size_t i = 0; i < items->size(); ++i) {
    if (auto e = read_element(i, (*items)[i])) return std::unexpected(std::move(*e));
  }
  return {};
}

Expected<Tagged> split_tag(Value v, std::string_view tag_key, std::string_view expecting) {
  const std::string variant_identifier = "variant identifier";
  if (Object* members = v.object()) {
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < members->size(); ++i) {
      const Member& m = (*members)[i];
      if (m.key != tag_key) continue;
      if (found) return std::unexpected(Error{"duplicate field `" + m.key + "`", m.key_position});
      if (!m.value.string()) return std::unexpected(m.value.invalid_type(variant_identifier));
      found = i;
    }
    if (!found) {
      return std::unexpected(Error{"missing field `" + std::string(tag_key) + "`", v.end_position()});
    }
    Tagged t;
    t.tag = std::move(*(*members)[*found].value.string());
    t.tag_position = (*members)[*found].value.position();
    members->erase(members->begin() + static_cast<std::ptrdiff_t>(*found));
    t.rest = std::move(v);
    return t;
  }
  if (Array* items = v.array()) {
    if (items->empty()) {
      return std::unexpected(Error{"missing field `" + std::string(tag_key) + "`", v.end_position()});
    }
    Value& first = items->front();
    if (!first.string()) return std::unexpected(first.invalid_type(variant_identifier));
    Tagged t;
    t.tag = std::move(*first.string());
    t.tag_position = first.position();
    items->erase(items->begin());
    t.rest = std::move(v);
    return t;
  }
  return std::unexpected(v.invalid_type(expecting));
}

}  // namespace quillbay::json
