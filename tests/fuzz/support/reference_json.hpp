#pragma once

// A JSON recognizer written from the grammar of RFC 8259, apart from the
// reader under test, to decide what the reader must accept and where its
// refusal must point.

#include <cstddef>
#include <string_view>

namespace quillbay::fuzz {

struct Recognized {
  bool ok = false;
  // The first byte at which no valid text can go on (the text's size when it
  // ends too early).
  std::size_t fail = 0;
  // The last byte of the token that begins at `fail`, as far as it reaches:
  // a reader that takes whole tokens before it judges them points there.
  std::size_t token_end = 0;
};

// One value with nothing but white space around it, nested at most
// `max_depth` deep. Also refused: a number too large for a double, and any
// NUL byte.
Recognized recognize_json(std::string_view text, std::size_t max_depth);

}  // namespace quillbay::fuzz
