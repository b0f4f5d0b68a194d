#include "text/encoding.hpp"

#include <string>

#include <gtest/gtest.h>

namespace quillbay::testing {
namespace {

using namespace text;

std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// RFC 4648, section 10, and the same texts in hexadecimal.
TEST(Encoding, HexAndBase64) {
  const struct {
    std::string bytes, hex, base64;
  } cases[] = {
      {"", "", ""},
      {"f", "66", "Zg=="},
      {"fo", "666f", "Zm8="},
      {"foo", "666f6f", "Zm9v"},
      {"foob", "666f6f62", "Zm9vYg=="},
      {"fooba", "666f6f6261", "Zm9vYmE="},
      {"foobar", "666f6f626172", "Zm9vYmFy"},
      {std::string("\x00\xff\x10", 3), "00ff10", "AP8Q"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(c.bytes), c.hex);
    EXPECT_EQ(to_hex(bytes(c.bytes)), c.hex);
    EXPECT_EQ(to_base64(bytes(c.bytes)), c.base64);
    EXPECT_EQ(from_hex(c.hex), c.bytes);
  }
}

TEST(Encoding, FromHexTakesEitherCaseAndRefusesWhatIsNoHex) {
  const struct {
    std::string_view hex;
    std::optional<std::string> bytes;
  } cases[] = {
      {"00FFaB", std::string("\x00\xff\xab", 3)},
      {"abc", std::nullopt},
      {"0g", std::nullopt},
      {"g0", std::nullopt},
      {" 0", std::nullopt},
      {"-1", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(from_hex(c.hex), c.bytes) << c.hex;
  }
}

}  // namespace
}  // namespace quillbay::testing
