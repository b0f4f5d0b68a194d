#include "log/log.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

#include "text/utf8.hpp"

namespace quillbay {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

void write_line(std::FILE* stream, std::string_view component, std::string_view text) {
  std::string line;
  line.reserve(component.size() + text.size() + 4);
  if (!component.empty()) {
    line += '[';
    line += component;
    line += "] ";
  }
  line += log::escape_control_characters(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

}  // namespace

std::string log::escape_control_characters(std::string_view text) {
  if (std::ranges::none_of(text, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte >= 0x7f;
      })) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t at = 0; at < text.size();) {
    const auto code_point = text::decode_code_point(text, at);
    if (!code_point) {
      const auto byte = static_cast<unsigned char>(text[at]);
      out += "\\x";
      out += hex_digits[byte >> 4];
      out += hex_digits[byte & 0xf];
      ++at;
      continue;
    }
    const char32_t c = code_point->value;
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (is_control(c)) {
      out += "\\u{";
      if (c >= 0x10) {
        out += hex_digits[c >> 4];
      }
      out += hex_digits[c & 0xf];
      out += '}';
    } else {
      out.append(text.substr(at, code_point->length));
    }
    at += code_point->length;
  }
  return out;
}

void Logger::info(std::string_view text) const { write_line(stdout, component_, text); }
void Logger::error(std::string_view text) const { write_line(stderr, component_, text); }

}  // namespace quillbay
