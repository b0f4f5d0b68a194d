#pragma once

// What every fuzz target shares: the entry point it defines, the check that
// ends a run when the oracle disagrees, and conversions between the
// reader's line/column positions and byte offsets.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "json/reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace quillbay::fuzz {

// Reports a broken expectation and aborts, which the fuzzer records as a
// crash and the replay test as a failure.
[[noreturn]] void fail(const char* expectation, const char* file, int line, const std::string& detail);

// Names the input in failure reports (the replay main sets it).
void set_input_name(std::string name);

// Whether `text` is well-formed UTF-8.
bool is_utf8(std::string_view text);

// Byte offset of a position (the byte it names; -1 for column 0 of line 1),
// or nothing when the line does not exist or the column runs past it.
std::optional<std::ptrdiff_t> offset_of(std::string_view text, json::Position position);

// Checks that an error text ends in " at line L column C" naming a byte of
// `text` (or its start when it is empty); returns the text before it.
std::string_view message_before_position(std::string_view text, std::string_view error);

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input for messages: printable ASCII as it is, other bytes as \xNN.
std::string printable(std::string_view bytes);

// Whether a text holds no control character (an error text stays on one line).
inline bool one_line(std::string_view text) {
  return std::ranges::none_of(text, [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

}  // namespace quillbay::fuzz

// Defines a target's entry point: QB_FUZZ_TARGET(text) { ... } runs the
// body with the input as `text` (a std::string_view). Use it inside
// namespace quillbay::fuzz.
#define QB_FUZZ_TARGET(text)                                                          \
  void fuzz_one(std::string_view text);                                               \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
    fuzz_one(as_text(data, size));                                                    \
    return 0;                                                                         \
  }                                                                                   \
  void fuzz_one(std::string_view text)

// FUZZ_CHECK(condition, detail...): the details are streamed into the report.
#define FUZZ_CHECK(condition, ...)                                                \
  do {                                                                            \
    if (!(condition)) {                                                           \
      std::ostringstream fuzz_detail_;                                            \
      fuzz_detail_ << "" __VA_OPT__(<<) __VA_ARGS__;                              \
      ::quillbay::fuzz::fail(#condition, __FILE__, __LINE__, fuzz_detail_.str()); \
    }                                                                             \
  } while (false)
