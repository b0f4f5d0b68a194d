#pragma once

// Bytes written as text.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quillbay::text {

// Two lower-case hexadecimal digits a byte.
std::string to_hex(std::span<const std::uint8_t> bytes);
std::string to_hex(std::string_view bytes);

// Base64 with padding (RFC 4648, section 4).
std::string to_base64(std::span<const std::uint8_t> bytes);

}  // namespace quillbay::text
