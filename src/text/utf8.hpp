#pragma once

// UTF-8 as the rest of the program reads it: a sequence is valid when it is
// the shortest form of a code point up to U+10FFFF that is not a surrogate.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillbay::text {

struct CodePoint {
  char32_t value = 0;
  std::size_t length = 0;  // bytes, 1 to 4
};

// The code point whose sequence starts at `text[at]`, or nullopt when that
// sequence is invalid or cut short.
std::optional<CodePoint> decode_code_point(std::string_view text, std::size_t at);

bool is_valid_utf8(std::string_view text);

// The bytes as text: the longest invalid part that starts a valid sequence,
// or else each single invalid byte, becomes one U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F and U+3000.
bool is_unicode_white_space(char32_t c);

// The characters that change the direction of the text around them
// (Unicode's Bidi_Control): the Arabic letter mark U+061C, the marks U+200E
// and U+200F, the embeddings and overrides U+202A to U+202E and the isolates
// U+2066 to U+2069.
bool is_bidi_control(char32_t c);

// `text` without Unicode white space at either end. An invalid sequence
// counts as text: trimming stops there.
std::string_view trim_unicode_white_space(std::string_view text);

// At most `max_bytes` of `text`, cut where a character starts.
std::string_view cut_at_character_boundary(std::string_view text, std::size_t max_bytes);

}  // namespace quillbay::text
