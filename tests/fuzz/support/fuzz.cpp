/*
 * Provides the failure path and text helpers shared by the fuzz targets. fail prints the current
 * input's name if one was set, then the broken expectation with its source file, line and details,
 * and then aborts. printable and is_utf8 inspect raw bytes. offset_of turns a 1-based line and
 * column into a byte offset. message_before_position parses the trailing " at line L column C" of
 * an error text, checks through offset_of that it names a byte inside the text, and returns the
 * message before it.
 */
#include "fuzz/support/fuzz.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace quillbay::fuzz {

namespace {
// Stays empty until set_input_name runs; while it is empty, fail prints no input line.
std::string input_name;
}

void set_input_name(std::string name) { input_name = std::move(name); }

void fail(const char* expectation, const char* file, int line, const std::string& detail) {
  if (!input_name.empty()) {
    std::fprintf(stderr, "input %s\n", input_name.c_str());
  }
  std::fprintf(stderr, "%s:%d: expected %s\n%s\n", file, line, expectation, detail.c_str());
  std::fflush(stderr);
  std::abort();
}

std::string printable(std::string_view bytes) {
  static constexpr char hex_digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    // The backslash is escaped as well, so a literal "\x41" in the input cannot pass for an
    // escaped byte. Byte 0x0A prints as \x0a and '\' prints as \x5c.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(hex_digits[c >> 4]);
      out.push_back(hex_digits[c & 15]);
    }
  }
  return out;
}

bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte fixes the sequence length. Stray continuation bytes (0x80–0xBF), C0, C1 and
    // F5–FF all give 0 and fail.
    std::size_t length = lead < 0x80                    ? 1
                         : lead >= 0xC2 && lead <= 0xDF ? 2
                         : lead >= 0xE0 && lead <= 0xEF ? 3
                         : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                        : 0;
    if (length == 0 || i + length > text.size()) return false;
    // The mask 0x7F >> length keeps only the payload bits of the lead byte: 0x1F for two bytes,
    // 0x0F for three, 0x07 for four.
    std::uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      code = code << 6 | (c & 0x3F);
    }
    static constexpr std::uint32_t least_code_point[] = {0, 0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms, code points past U+10FFFF and surrogates. E0 80 80 decodes to 0,
    // which is below 0x800, so it fails.
    if (code < least_code_point[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

std::optional<std::ptrdiff_t> offset_of(std::string_view text, json::Position position) {
  if (position.line == 0) {
    return std::nullopt;
  }
  std::size_t start = 0;
  for (std::size_t line = 1; line < position.line; ++line) {
    const auto end = text.find('\n', start);
    if (end == std::string_view::npos) {
      return std::nullopt;
    }
    start = end + 1;
  }
  auto end = text.find('\n', start);
  // A position may name the line's own line feed.
  const std::size_t line_bytes = (end == std::string_view::npos ? text.size() : end + 1) - start;
  if (position.column > line_bytes) {
    return std::nullopt;
  }
  return static_cast<std::ptrdiff_t>(start + position.column) - 1;
}

std::string_view message_before_position(std::string_view text, std::string_view error) {
  const auto at = error.rfind(" at line ");
  FUZZ_CHECK(at != std::string_view::npos, "no position in: " << error);
  // 9 is the length of " at line ".
  std::string_view rest = error.substr(at + 9);
  json::Position position;
  auto [after_line, line_error] = std::from_chars(rest.data(), rest.data() + rest.size(), position.line);
  FUZZ_CHECK(line_error == std::errc{}, error);
  rest.remove_prefix(static_cast<std::size_t>(after_line - rest.data()));
  FUZZ_CHECK(rest.starts_with(" column "), error);
  rest.remove_prefix(8);
  auto [after_column, column_error] = std::from_chars(rest.data(), rest.data() + rest.size(), position.column);
  // The column number must run to the end of the error text, so nothing may follow the position.
  FUZZ_CHECK(column_error == std::errc{} && after_column == rest.data() + rest.size(), error);
  const auto offset = offset_of(text, position);
  FUZZ_CHECK(offset && *offset < static_cast<std::ptrdiff_t>(text.size()), "position outside the text: " << error);
  return error.substr(0, at);
}

}  // namespace quillbay::fuzz
