#pragma once

// Bytes written as text.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillbay::text {

// Two lower-case hexadecimal digits a byte.
std::string to_hex(std::span<const std::uint8_t> bytes);
std::string to_hex(std::string_view bytes);
// The value of one hexadecimal digit of either case, or -1.
int hex_digit_value(char c);
// The bytes two hexadecimal digits of either case each; nothing for an odd
// number of digits or a character that is none.
std::optional<std::string> from_hex(std::string_view hex);

// Base64 with padding (RFC 4648, section 4).
std::string to_base64(std::span<const std::uint8_t> bytes);

}  // namespace quillbay::text
