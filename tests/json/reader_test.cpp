#include <gtest/gtest.h>

#include <array>
#include <limits>

#include "json/reader.hpp"

namespace quillbay::testing {
namespace {

using namespace json;

std::string parse_failure(std::string_view text) {
  auto r = parse(text);
  if (r) return "parsed";
  return r.error().text_with_position();
}

TEST(JsonParse, SyntaxFaultsAreWordedWithTheirPosition) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n\t", "EOF while parsing a value at line 2 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"{\"a\":}", "expected value at line 1 column 6"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}\n\n  {}", "trailing characters at line 3 column 3"},
      {"1.x", "invalid number at line 1 column 3"},
      {"[1e400]", "number out of range at line 1 column 6"},
      {"\"a\\qb\"", "invalid escape at line 1 column 4"},
      {"nul1", "expected ident at line 1 column 4"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_failure(c.text), c.expected) << "text: " << c.text;
  }
}

TEST(JsonParse, NulByteAfterTheValueIsTrailing) {
  // The lexer would take the NUL for the end of the text.
  EXPECT_EQ(parse_failure(std::string_view("{} \0{", 5)), "trailing characters at line 1 column 4");
}

TEST(JsonParse, NestingBeyondTheLimitIsRefused) {
  std::string ok = std::string(default_max_depth, '[') + std::string(default_max_depth, ']');
  EXPECT_TRUE(parse(ok).has_value());
  std::string deep = std::string(default_max_depth + 1, '[') + std::string(default_max_depth + 1, ']');
  EXPECT_EQ(parse_failure(deep), "recursion limit exceeded at line 1 column 257");
  // Far deeper input fails the same way, without exhausting the stack.
  EXPECT_EQ(parse(std::string(1'000'000, '[')).error().message, "recursion limit exceeded");
}

TEST(JsonParse, TreeKeepsMembersInTextOrderWithPositions) {
  auto v = parse("{\"b\": [1, {\"c\": null}],\n \"a\": -5, \"b\": \"x\"}");
  ASSERT_TRUE(v);
  const Object& members = *v->object();
  ASSERT_EQ(members.size(), 3u);  // duplicates are kept for the record readers
  EXPECT_EQ(members[0].key, "b");
  EXPECT_EQ(members[1].key, "a");
  EXPECT_EQ(*members[1].value.integer(), -5);
  EXPECT_EQ((Position{2, 4}), members[1].key_position);
  EXPECT_EQ((Position{2, 8}), members[1].value.position());
  EXPECT_EQ((Position{2, 19}), v->end_position());
}

TEST(JsonValueRules, FoundAndExpectedParts) {
  struct Case {
    std::string_view text;
    std::function<std::optional<Error>(const Value&)> rule;
    std::string_view expected;  // empty: accepted
  };
  auto u64 = [](const Value& v) -> std::optional<Error> {
    auto r = read_u64(v);
    return r ? std::nullopt : std::optional<Error>(r.error());
  };
  auto u16 = [](const Value& v) -> std::optional<Error> {
    auto r = read_u16(v);
    return r ? std::nullopt : std::optional<Error>(r.error());
  };
  auto str = [](const Value& v) -> std::optional<Error> {
    auto r = read_string(v);
    return r ? std::nullopt : std::optional<Error>(r.error());
  };
  const Case cases[] = {
      {"0", u64, ""},
      {"18446744073709551615", u64, ""},
      {"18446744073709551616", u64, "invalid type: floating point `18446744073709551616.0`, expected u64"},
      {"-1", u64, "invalid value: integer `-1`, expected u64"},
      {"1.0", u64, "invalid type: floating point `1.0`, expected u64"},
      {"1e3", u64, "invalid type: floating point `1000.0`, expected u64"},
      {"\"5\"", u64, "invalid type: string \"5\", expected u64"},
      {"65535", u16, ""},
      {"65536", u16, "invalid value: integer `65536`, expected u16"},
      {"-1", u16, "invalid value: integer `-1`, expected u16"},
      {"0.5", u16, "invalid type: floating point `0.5`, expected u16"},
      {"\"\"", str, ""},
      {"null", str, "invalid type: null, expected a string"},
      {"5", str, "invalid type: integer `5`, expected a string"},
      {"true", str, "invalid type: boolean `true`, expected a string"},
      {"[]", str, "invalid type: sequence, expected a string"},
      {"{}", str, "invalid type: map, expected a string"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text;
    auto e = c.rule(*v);
    EXPECT_EQ(e ? e->message : "", c.expected) << "text: " << c.text;
  }
}

// A small record of two required fields and one optional one.
struct Sample {
  std::string name;
  std::uint64_t size = 0;
  std::optional<std::string> note;
};

std::string read_sample(std::string_view text, Sample& out) {
  auto v = parse(text);
  if (!v) return v.error().text_with_position();
  auto r = read_struct(*v, "struct Sample",
                       {field("name", out.name), field("size", out.size), optional_field("note", out.note)});
  return r ? "" : r.error().text_with_position();
}

TEST(JsonReadStruct, MemberForm) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  const Case cases[] = {
      {R"({"size": 3, "extra": {"deep": [1, {}]}, "Name": 1, "name": "a"})", ""},
      {R"({"name": "a", "size": 3, "note": null})", ""},
      {R"({"name": "a", "name": "a", "size": 3})", "duplicate field `name` at line 1 column 20"},
      {R"({"note": "n"})", "missing field `name` at line 1 column 13"},
      {R"({"size": 1})", "missing field `name` at line 1 column 11"},
      {R"({"name": "a", "name": 5, "size": -1})", "duplicate field `name` at line 1 column 20"},
      {R"({"size": -1, "name": "a", "name": "b"})", "invalid value: integer `-1`, expected u64 at line 1 column 11"},
      {R"({"name": null, "size": 1})", "invalid type: null, expected a string at line 1 column 13"},
      {R"("text")", "invalid type: string \"text\", expected struct Sample at line 1 column 6"},
  };
  for (const auto& c : cases) {
    Sample s;
    EXPECT_EQ(read_sample(c.text, s), c.expected) << "text: " << c.text;
  }
  Sample s;
  ASSERT_EQ(read_sample(R"({"note": "n", "size": 7, "name": "x"})", s), "");
  EXPECT_EQ(s.name, "x");
  EXPECT_EQ(s.size, 7u);
  EXPECT_EQ(s.note, "n");
}

TEST(JsonReadStruct, ElementForm) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  const Case cases[] = {
      {R"(["a", 3, null])", ""},
      {R"(["a", 3])", "invalid length 2, expected struct Sample with 3 elements at line 1 column 8"},
      {R"(["a", 3, null, 4])", "invalid length 4, expected 3 elements in sequence at line 1 column 17"},
      // A refused value comes before the length check.
      {R"(["a", "3", null, 4, 5])", "invalid type: string \"3\", expected u64 at line 1 column 9"},
  };
  for (const auto& c : cases) {
    Sample s;
    EXPECT_EQ(read_sample(c.text, s), c.expected) << "text: " << c.text;
  }
}

TEST(JsonSplitTag, TakesTheTagFromAnywhere) {
  auto v = parse(R"({"a": 1, "type": "start", "b": 2})");
  ASSERT_TRUE(v);
  auto t = split_tag(std::move(*v), "type", "internally tagged enum M");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->tag, "start");
  ASSERT_EQ(t->rest.object()->size(), 2u);
  EXPECT_EQ((*t->rest.object())[1].key, "b");

  auto a = split_tag(*parse(R"(["done", 1])"), "type", "internally tagged enum M");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->tag, "done");
  EXPECT_EQ(a->rest.array()->size(), 1u);

  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  const Case cases[] = {
      {R"({"a": 1})", "missing field `type`"},
      {R"({"type": "x", "type": "x"})", "duplicate field `type`"},
      {R"({"type": 5})", "invalid type: integer `5`, expected variant identifier"},
      {R"([])", "missing field `type`"},
      {R"(7)", "invalid type: integer `7`, expected internally tagged enum M"},
  };
  for (const auto& c : cases) {
    auto r = split_tag(*parse(c.text), "type", "internally tagged enum M");
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.expected) << "text: " << c.text;
  }
}

TEST(JsonUnknownVariant, ListsTheVariants) {
  constexpr std::array<std::string_view, 3> three = {"windows", "linux", "macos"};
  constexpr std::array<std::string_view, 1> one = {"only"};
  EXPECT_EQ(unknown_variant_text("Windows", three),
            "unknown variant `Windows`, expected one of `windows`, `linux`, `macos`");
  EXPECT_EQ(unknown_variant_text("x", one), "unknown variant `x`, expected `only`");
}

}  // namespace
}  // namespace quillbay::testing
