#include "text/utf8.hpp"

namespace quillbay::text {
namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the sequence a lead byte starts, and the range its second
// byte must lie in so that the form is the shortest and no surrogate; a
// length of 0 for a byte that starts none.
struct Lead {
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
};

Lead read_lead(unsigned char c) {
  if (c < 0x80) return {1};
  if (c >= 0xC2 && c <= 0xDF) return {2};
  if (c == 0xE0) return {3, 0xA0, 0xBF};
  if (c == 0xED) return {3, 0x80, 0x9F};
  if (c >= 0xE1 && c <= 0xEF) return {3};
  if (c == 0xF0) return {4, 0x90, 0xBF};
  if (c == 0xF4) return {4, 0x80, 0x8F};
  if (c >= 0xF1 && c <= 0xF3) return {4};
  return {};
}

// How many bytes from `at` belong to the sequence that starts there, up to
// its full length; the part is valid when that is the lead's length.
std::size_t valid_prefix(std::string_view text, std::size_t at, const Lead& lead) {
  std::size_t k = 1;
  for (; k < lead.length && at + k < text.size(); ++k) {
    const auto c = static_cast<unsigned char>(text[at + k]);
    const unsigned char low = k == 1 ? lead.low : 0x80;
    const unsigned char high = k == 1 ? lead.high : 0xBF;
    if (c < low || c > high) break;
  }
  return k;
}

}  // namespace

std::optional<CodePoint> decode_code_point(std::string_view text, std::size_t at) {
  if (at >= text.size()) return std::nullopt;
  const auto first = static_cast<unsigned char>(text[at]);
  const Lead lead = read_lead(first);
  if (lead.length == 0 || valid_prefix(text, at, lead) != lead.length) return std::nullopt;
  static constexpr unsigned char lead_bits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t value = first & lead_bits[lead.length];
  for (std::size_t k = 1; k < lead.length; ++k) {
    value = (value << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
  }
  return CodePoint{value, lead.length};
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto code_point = decode_code_point(text, i);
    if (!code_point) return false;
    i += code_point->length;
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Lead lead = read_lead(static_cast<unsigned char>(bytes[i]));
    if (lead.length == 0) {
      out += replacement_character;
      ++i;
      continue;
    }
    const std::size_t k = valid_prefix(bytes, i, lead);
    if (k == lead.length) {
      out.append(bytes.substr(i, k));
    } else {
      out += replacement_character;
    }
    i += k;
  }
  return out;
}

bool is_bidi_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const auto code_point = decode_code_point(text, start);
    if (!code_point || !is_unicode_white_space(code_point->value)) break;
    start += code_point->length;
  }
  // From the back: the last code point starts at most three continuation
  // bytes before the end.
  std::size_t end = text.size();
  while (end > start) {
    std::size_t lead = end - 1;
    while (lead > start && end - lead < 4 && is_continuation(static_cast<unsigned char>(text[lead]))) --lead;
    const auto code_point = decode_code_point(text, lead);
    if (!code_point || code_point->length != end - lead || !is_unicode_white_space(code_point->value)) break;
    end = lead;
  }
  return text.substr(start, end - start);
}

std::string_view cut_at_character_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  while (end > 0 && is_continuation(static_cast<unsigned char>(text[end]))) --end;
  return text.substr(0, end);
}

}  // namespace quillbay::text
