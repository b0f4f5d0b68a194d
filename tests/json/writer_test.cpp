#include <gtest/gtest.h>

#include "json/writer.hpp"

namespace quillbay::testing {
namespace {

using namespace json;

TEST(JsonWriter, CompactAndPrettyLayouts) {
  Ordered o = Ordered::object();
  o["z"] = "a";
  o["a"] = nullptr;
  o["n"] = 5;
  EXPECT_EQ(*write(o, Layout::compact), R"({"z":"a","a":null,"n":5})");
  EXPECT_EQ(*write(o, Layout::pretty), "{\n  \"z\": \"a\",\n  \"a\": null,\n  \"n\": 5\n}");
}

TEST(JsonWriter, EscapesOnlyQuoteBackslashAndControls) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\Users\\q", R"("C:\\Users\\q")"},
      {"a\nb\tc\rd\be\ff", R"("a\nb\tc\rd\be\ff")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"/ \x7f é 日本", "\"/ \x7f é 日本\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_string(out, c.text);
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(*write(Ordered(c.text), Layout::compact), c.expected);
  }
}

TEST(JsonWriter, InvalidUtf8FailsAndLeavesTheBufferAlone) {
  std::string out = "kept";
  Ordered o = Ordered::object();
  o["k"] = std::string("\xff\xfe");
  auto r = append(out, o, Layout::pretty);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "string contains invalid UTF-8 characters");
  EXPECT_EQ(out, "kept");
}

}  // namespace
}  // namespace quillbay::testing
