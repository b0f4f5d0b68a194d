#include "text/utf8.hpp"

#include <string>

#include <gtest/gtest.h>

namespace quillbay::testing {
namespace {

using namespace text;

const std::string replacement = "\xEF\xBF\xBD";

// Each text: whether it is valid, what lossy decoding makes of it, and what
// trimming white space leaves.
TEST(Utf8, ValidityLossyDecodingAndTrimming) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
    std::string trimmed;
  };
  const Case cases[] = {
      {"", true, "", ""},
      {"plain \xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80", true,
       "plain \xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80",
       "plain \xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80"},
      {"a\xFFz", false, "a" + replacement + "z", "a\xFFz"},
      {"\x80", false, replacement, "\x80"},
      // A truncated sequence is one replacement; the next byte starts afresh.
      {"\xC3", false, replacement, "\xC3"},
      {"\xE2\x82", false, replacement, "\xE2\x82"},
      {"\xE2\x82z", false, replacement + "z", "\xE2\x82z"},
      {"\xF0\x9F\x98", false, replacement, "\xF0\x9F\x98"},
      // Overlong forms, surrogates and values past U+10FFFF are refused byte
      // by byte.
      {"\xC0\xAF", false, replacement + replacement, "\xC0\xAF"},
      {"\xED\xA0\x80", false, replacement + replacement + replacement, "\xED\xA0\x80"},
      {"\xF4\x90\x80\x80", false, replacement + replacement + replacement + replacement, "\xF4\x90\x80\x80"},
      // Unicode white space goes at both ends: EM SPACE, IDEOGRAPHIC SPACE,
      // NEL, NO-BREAK SPACE; a ZERO WIDTH SPACE is not white space.
      {"\t a b \xE2\x80\x83", true, "\t a b \xE2\x80\x83", "a b"},
      {"\xE3\x80\x80x\xC2\x85", true, "\xE3\x80\x80x\xC2\x85", "x"},
      {"\xC2\xA0\n", true, "\xC2\xA0\n", ""},
      {"a\xE2\x80\x8B", true, "a\xE2\x80\x8B", "a\xE2\x80\x8B"},
      // Invalid bytes count as text: trimming stops at them.
      {" \xFF ", false, " " + replacement + " ", "\xFF"},
      {"\x85 x", false, replacement + " x", "\x85 x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
    EXPECT_EQ(decode_utf8_lossy(c.bytes), c.lossy) << c.bytes;
    EXPECT_EQ(trim_unicode_white_space(c.bytes), c.trimmed) << c.bytes;
  }
}

TEST(Utf8, DecodesOneCodePoint) {
  EXPECT_EQ(decode_code_point("a", 0)->value, U'a');
  const auto euro = decode_code_point("x\xE2\x82\xAC", 1);
  ASSERT_TRUE(euro);
  EXPECT_EQ(euro->value, U'\u20AC');
  EXPECT_EQ(euro->length, 3u);
  EXPECT_EQ(decode_code_point("\xF0\x9F\x98\x80", 0)->value, U'\U0001F600');
  EXPECT_FALSE(decode_code_point("\xE2\x82", 0));
  EXPECT_FALSE(decode_code_point("a", 1));
}

TEST(Utf8, CutsAtACharacterBoundary) {
  const std::string text = "ab\xC3\xA9\xE2\x82\xAC";  // a, b, é (2 bytes), € (3 bytes)
  const std::pair<std::size_t, std::string> cases[] = {
      {0, ""}, {2, "ab"}, {3, "ab"}, {4, "ab\xC3\xA9"}, {6, "ab\xC3\xA9"}, {7, text}, {100, text},
  };
  for (const auto& [max_bytes, cut] : cases) {
    EXPECT_EQ(cut_at_character_boundary(text, max_bytes), cut) << max_bytes;
  }
}

// Unicode's Bidi_Control characters, and their neighbours, which are not.
TEST(Utf8, TellsTheDirectionControls) {
  for (const char32_t c : {U'\u061C', U'\u200E', U'\u200F', U'\u202A', U'\u202B', U'\u202C', U'\u202D', U'\u202E',
                           U'\u2066', U'\u2067', U'\u2068', U'\u2069'}) {
    EXPECT_TRUE(is_bidi_control(c)) << std::hex << static_cast<unsigned>(c);
  }
  for (const char32_t c :
       {U'\u061B', U'\u061D', U'\u200D', U'\u2010', U'\u2029', U'\u202F', U'\u2065', U'\u206A', U'a', U'\uFEFF'}) {
    EXPECT_FALSE(is_bidi_control(c)) << std::hex << static_cast<unsigned>(c);
  }
}

}  // namespace
}  // namespace quillbay::testing
