// The strict JSON reader against a recognizer written from the grammar:
// the same texts accepted, refusals with one of the reader's texts at the
// byte where the text went wrong (or the end of the token there), values
// that point into the text, and values that come back unchanged after the
// writer (compact and pretty) and the reader again.

#include <algorithm>
#include <array>
#include <cstring>

#include "fuzz/support/fuzz.hpp"
#include "fuzz/support/reference_json.hpp"
#include "json/writer.hpp"

namespace quillbay::fuzz {
namespace {

using json::Value;

constexpr std::array<std::string_view, 19> syntax_errors = {
    "EOF while parsing a value",
    "EOF while parsing a string",
    "EOF while parsing an object",
    "EOF while parsing a list",
    "expected value",
    "expected ident",
    "expected `:`",
    "expected `,` or `}`",
    "expected `,` or `]`",
    "key must be a string",
    "trailing comma",
    "trailing characters",
    "invalid number",
    "number out of range",
    "invalid escape",
    "recursion limit exceeded",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "lone leading surrogate in hex escape",
    "invalid unicode code point",
};

// The tree as an ordered JSON value for the writer, duplicates kept.
json::Ordered to_ordered(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null:
      return nullptr;
    case Value::Kind::boolean:
      return *v.boolean();
    case Value::Kind::integer:
      return *v.integer();
    case Value::Kind::unsigned_integer:
      return *v.unsigned_integer();
    case Value::Kind::floating:
      return *v.floating();
    case Value::Kind::string:
      return *v.string();
    case Value::Kind::array: {
      json::Ordered out = json::Ordered::array();
      for (const auto& item : *v.array()) out.push_back(to_ordered(item));
      return out;
    }
    case Value::Kind::object: {
      json::Ordered out = json::Ordered::object();
      auto& members = static_cast<json::Ordered::object_t::Container&>(out.get_ref<json::Ordered::object_t&>());
      for (const auto& m : *v.object()) members.emplace_back(m.key, to_ordered(m.value));
      return out;
    }
  }
  return nullptr;
}

bool is_integer(const Value& v) { return v.integer() || v.unsigned_integer(); }

bool same_integer(const Value& a, const Value& b) {
  if (a.unsigned_integer() && b.unsigned_integer()) return *a.unsigned_integer() == *b.unsigned_integer();
  if (a.integer() && b.integer()) return *a.integer() == *b.integer();
  // Only zero is both: "-0" reads as a signed zero.
  const auto* s = a.integer() ? a.integer() : b.integer();
  const auto* u = a.unsigned_integer() ? a.unsigned_integer() : b.unsigned_integer();
  return *s == 0 && *u == 0;
}

bool same(const Value& a, const Value& b) {
  if (is_integer(a) && is_integer(b)) return same_integer(a, b);
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::null:
      return true;
    case Value::Kind::boolean:
      return *a.boolean() == *b.boolean();
    case Value::Kind::floating:
      return std::memcmp(a.floating(), b.floating(), sizeof(double)) == 0;
    case Value::Kind::string:
      return *a.string() == *b.string();
    case Value::Kind::array: {
      const auto &x = *a.array(), &y = *b.array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!same(x[i], y[i])) return false;
      }
      return true;
    }
    case Value::Kind::object: {
      const auto &x = *a.object(), &y = *b.object();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (x[i].key != y[i].key || !same(x[i].value, y[i].value)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

// The bytes a value's last byte may be: a scalar's last byte, or an opening
// bracket.
std::string_view last_bytes(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null:
    case Value::Kind::boolean:
      return "el";
    case Value::Kind::integer:
    case Value::Kind::unsigned_integer:
    case Value::Kind::floating:
      return "0123456789";
    case Value::Kind::string:
      return "\"";
    case Value::Kind::array:
      return "[";
    case Value::Kind::object:
      return "{";
  }
  return "";
}

// Every value and key names the byte it stands for, in text order.
void check_positions(std::string_view text, const Value& v, std::ptrdiff_t& last) {
  auto at = [&](json::Position p, std::string_view bytes, const char* what) {
    const auto offset = offset_of(text, p);
    FUZZ_CHECK(offset && *offset >= 0 && *offset < static_cast<std::ptrdiff_t>(text.size()),
               what << " at line " << p.line << " column " << p.column);
    FUZZ_CHECK(*offset > last, what << " out of order at line " << p.line << " column " << p.column);
    FUZZ_CHECK(bytes.find(text[static_cast<std::size_t>(*offset)]) != std::string_view::npos,
               what << " at line " << p.line << " column " << p.column << ": " << printable(text));
    last = *offset;
  };
  at(v.position(), last_bytes(v), "a value");
  if (const auto* items = v.array()) {
    for (const auto& item : *items) check_positions(text, item, last);
    at(v.end_position(), "]", "a closing bracket");
  } else if (const auto* members = v.object()) {
    for (const auto& m : *members) {
      at(m.key_position, "\"", "a key");
      check_positions(text, m.value, last);
    }
    at(v.end_position(), "}", "a closing brace");
  }
}

void check_round_trip(const Value& v, json::Layout layout) {
  auto written = json::write(to_ordered(v), layout);
  FUZZ_CHECK(written, written.error());
  auto again = json::parse(*written);
  FUZZ_CHECK(again, printable(*written) << ": " << again.error().text_with_position());
  FUZZ_CHECK(same(v, *again), "changed by the writer: " << printable(*written));
}

}  // namespace

QB_FUZZ_TARGET(text) {
  const std::size_t size = text.size();
  // A shallow limit as well, so that the fuzzer reaches it.
  for (const std::size_t depth : {json::default_max_depth, std::size_t{3}}) {
    const auto ours = json::parse(text, depth);
    const auto reference = recognize_json(text, depth);
    FUZZ_CHECK(ours.has_value() == reference.ok,
               (ours ? "accepted" : "refused with " + ours.error().text_with_position()) << ": " << printable(text));
    if (!ours) {
      const json::Error& error = ours.error();
      FUZZ_CHECK(std::ranges::find(syntax_errors, error.message) != syntax_errors.end(),
                 "unknown error text " << error.message);
      // An end of the text is one inside the text's last token at the latest:
      // a lexer that takes whole tokens may run out of text in a token that
      // cannot stand where it begins.
      const bool bom = text.starts_with('\xEF') && reference.fail == 0;
      if (reference.fail == size) {
        FUZZ_CHECK(error.message.starts_with("EOF while parsing"), error.text_with_position()
                                                                       << ": " << printable(text));
      } else if (error.message.starts_with("EOF while parsing")) {
        FUZZ_CHECK(bom || reference.token_end == size - 1, error.text_with_position()
                                                               << ", the text goes wrong at " << reference.fail << ": "
                                                               << printable(text));
      }
      const auto offset = offset_of(text, error.position);
      const auto low = static_cast<std::ptrdiff_t>(reference.fail == size ? size - 1 : reference.fail);
      // A partial byte-order mark is judged when it has been read.
      const auto high = static_cast<std::ptrdiff_t>(bom ? std::min<std::size_t>(2, size - 1) : reference.token_end);
      FUZZ_CHECK(offset && *offset >= low && *offset <= high, error.text_with_position()
                                                                  << ", expected a byte from " << low << " to " << high
                                                                  << ": " << printable(text));
      continue;
    }
    std::ptrdiff_t last = -1;
    check_positions(text, *ours, last);
    check_round_trip(*ours, json::Layout::compact);
    check_round_trip(*ours, json::Layout::pretty);
  }
}

}  // namespace quillbay::fuzz
