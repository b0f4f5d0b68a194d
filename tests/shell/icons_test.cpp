// The packaging icons in icons/: each file of its format, with its sizes,
// read from its own headers.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "shell/context.hpp"
#include "support/temp_dir.hpp"

namespace quillbay::testing {
namespace {

// Checks the shipped icon files against the PNG, ICO, ICNS and JPEG 2000 layouts by reading their
// headers with small byte readers, not an image library. The readers take offsets into a whole
// file held as a string, and std::string_view::at throws std::out_of_range on any read past the
// end. The ICO is also compared pixel by pixel with the shell's window icon, so the two have to be
// regenerated together.
const std::filesystem::path icons = std::filesystem::path(QUILLBAY_SOURCE_DIR) / "icons";

// Reads four bytes at at, most significant first, so the bytes 00 00 01 00 give 256.
std::uint32_t big_endian(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<std::uint8_t>(bytes.at(at + i));
  return value;
}

// Reads length bytes, at most four, least significant first, by walking from the last byte down:
// the two bytes 01 02 give 0x0201, which is 513.
std::uint32_t little_endian(std::string_view bytes, std::size_t at, std::size_t length) {
  std::uint32_t value = 0;
  for (std::size_t i = length; i-- > 0;) value = value << 8 | static_cast<std::uint8_t>(bytes.at(at + i));
  return value;
}

// Holds only the IHDR fields the tests check; bit depth and colour type are single bytes widened
// to int.
struct PngHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int bit_depth = 0;
  int colour_type = 0;
};

// The IHDR of a whole PNG stream: the signature, IHDR first, IEND last.
std::optional<PngHeader> read_png(std::string_view png) {
  constexpr std::string_view signature = "\x89PNG\r\n\x1a\n";
  constexpr std::string_view end = std::string_view("\0\0\0\0IEND\xae\x42\x60\x82", 12);
  // 33 bytes are the 8-byte signature plus the 25-byte IHDR chunk (length, type, 13 data bytes,
  // CRC). The stream must also end with the closing IEND chunk, so trailing or truncated data is
  // refused.
  if (png.size() < 33 + end.size() || !png.starts_with(signature) || !png.ends_with(end)) return std::nullopt;
  // IHDR must be the first chunk and declare exactly 13 data bytes; width and height follow at 16
  // and 20, bit depth and colour type at 24 and 25.
  if (big_endian(png, 8) != 13 || png.substr(12, 4) != "IHDR") return std::nullopt;
  return PngHeader{big_endian(png, 16), big_endian(png, 20), static_cast<std::uint8_t>(png[24]),
                   static_cast<std::uint8_t>(png[25])};
}

TEST(Icons, ThePngFilesAreRgbaOfTheirSizes) {
  for (const auto& [name, size] : {std::pair{"32x32.png", 32u}, {"128x128.png", 128u}, {"128x128@2x.png", 256u}}) {
    const auto header = read_png(read_text_file(icons / name));
    ASSERT_TRUE(header) << name << " is not a whole PNG";
    EXPECT_EQ(header->width, size) << name;
    EXPECT_EQ(header->height, size) << name;
    EXPECT_EQ(header->bit_depth, 8) << name;
    // In PNG, colour type 6 is truecolour with alpha, so with bit depth 8 each pixel takes four
    // bytes.
    EXPECT_EQ(header->colour_type, 6) << name << " has no alpha channel";
  }
}

TEST(Icons, TheIcoHoldsSixteenThirtyTwoFortyEightAndTwoHundredFiftySix) {
  const std::string ico = read_text_file(icons / "icon.ico");
  // The ICO header is six bytes: a zero word, the resource type (1 for an icon) and the image
  // count.
  ASSERT_GE(ico.size(), 6u);
  ASSERT_EQ(little_endian(ico, 0, 2), 0u);
  ASSERT_EQ(little_endian(ico, 2, 2), 1u) << "not an icon resource";
  const std::uint32_t count = little_endian(ico, 4, 2);
  // Each directory entry is 16 bytes, so four images need at least 6 + 64 = 70 bytes before any
  // image data.
  ASSERT_GE(ico.size(), 6 + 16 * count);

  // A set ignores order and collapses repeats, so the final comparison checks only which sides
  // appear.
  std::set<std::uint32_t> sizes;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t entry = 6 + 16 * i;
    // A width or height byte of 0 means 256.
    const std::uint32_t width = little_endian(ico, entry, 1) == 0 ? 256 : little_endian(ico, entry, 1);
    const std::uint32_t height = little_endian(ico, entry + 1, 1) == 0 ? 256 : little_endian(ico, entry + 1, 1);
    const std::uint32_t length = little_endian(ico, entry + 8, 4);
    const std::uint32_t offset = little_endian(ico, entry + 12, 4);
    // Summed in 64 bits so that a large offset plus length cannot wrap around and pass the check.
    ASSERT_LE(std::uint64_t{offset} + length, ico.size()) << "entry " << i << " lies outside the file";
    const std::string_view image = std::string_view(ico).substr(offset, length);
    EXPECT_EQ(width, height);
    sizes.insert(width);

    // An embedded image is either a whole PNG stream, recognised by the start of its signature, or
    // a bitmap.
    if (image.starts_with("\x89PNG")) {
      const auto header = read_png(image);
      ASSERT_TRUE(header) << "entry " << i;
      EXPECT_EQ(header->width, width);
      EXPECT_EQ(header->height, height);
      EXPECT_EQ(header->colour_type, 6);
    } else {
      // A bottom-up 32-bit BMP without its file header, its height doubled
      // for the mask, then a 1-bit mask with rows of whole 32-bit words.
      ASSERT_GE(image.size(), 40u) << "entry " << i;
      EXPECT_EQ(little_endian(image, 0, 4), 40u) << "entry " << i << " has no bitmap header";
      EXPECT_EQ(little_endian(image, 4, 4), width);
      EXPECT_EQ(little_endian(image, 8, 4), 2 * height);
      EXPECT_EQ(little_endian(image, 14, 2), 32u) << "bits per pixel";
      // Pixels plus mask rows rounded up to whole words: for 48, 40 + 48 × 48 × 4 = 9256, and each
      // mask row takes (48 + 31) / 32 = 2 words, 8 bytes, times 48 rows = 384, so 9640.
      EXPECT_EQ(image.size(), 40 + width * height * 4 + (width + 31) / 32 * 4 * height) << "entry " << i;
    }
  }
  EXPECT_EQ(sizes, (std::set<std::uint32_t>{16, 32, 48, 256}));
}

// The length of what the icon's run-length coding unpacks to.
std::optional<std::size_t> unpacked_length(std::string_view packed) {
  // A control byte below 0x80 is followed by control + 1 literal bytes; from 0x80 up, it repeats
  // the next byte control − 0x80 + 3 times. So 0x02 consumes four bytes for three, and 0x81
  // consumes two bytes for four. A run that reaches past the end gives nothing, and empty input
  // gives 0.
  std::size_t length = 0;
  for (std::size_t at = 0; at < packed.size();) {
    const auto control = static_cast<std::uint8_t>(packed[at]);
    if (control < 0x80) {
      length += control + 1;
      at += 1 + control + 1;
    } else {
      length += control - 0x80 + 3;
      at += 2;
    }
    if (at > packed.size()) return std::nullopt;
  }
  return length;
}

// The width and height in the image header of a JPEG 2000 file.
std::optional<std::pair<std::uint32_t, std::uint32_t>> read_jp2(std::string_view jp2) {
  constexpr std::string_view signature = std::string_view("\0\0\0\x0cjP  \r\n\x87\n", 12);
  if (!jp2.starts_with(signature)) return std::nullopt;
  // After the 12-byte signature box, boxes are walked by their 4-byte big-endian length, which
  // includes the 8-byte header; a length under 8 or one running past the end is refused.
  for (std::size_t at = signature.size(); at + 8 <= jp2.size();) {
    const std::uint32_t length = big_endian(jp2, at);
    if (length < 8 || at + length > jp2.size()) return std::nullopt;
    if (jp2.substr(at + 4, 4) == "jp2h") {
      // jp2h holds child boxes and ihdr must come first: its header sits at at + 8, then height at
      // at + 16 and width at at + 20. The pair is returned width first.
      if (length < 8 + 8 + 8 || jp2.substr(at + 12, 4) != "ihdr") return std::nullopt;
      return std::pair{big_endian(jp2, at + 20), big_endian(jp2, at + 16)};
    }
    at += length;
  }
  return std::nullopt;
}

TEST(Icons, TheIcnsHoldsItsElementsOfTheirSizes) {
  const std::string icns = read_text_file(icons / "icon.icns");
  ASSERT_GE(icns.size(), 8u);
  ASSERT_EQ(icns.substr(0, 4), "icns");
  // The header's big-endian length is the whole file's, header included.
  ASSERT_EQ(big_endian(icns, 4), icns.size()) << "the header's length is not the file's";

  // Element type to its side: RGB run-length coded, 8-bit masks, JPEG 2000.
  const std::map<std::string, std::uint32_t> rgb = {{"is32", 16}, {"il32", 32}, {"ih32", 48}, {"it32", 128}};
  const std::map<std::string, std::uint32_t> masks = {{"s8mk", 16}, {"l8mk", 32}, {"h8mk", 48}, {"t8mk", 128}};
  std::set<std::string> types;
  for (std::size_t at = 8; at < icns.size();) {
    ASSERT_LE(at + 8, icns.size());
    const std::string type = icns.substr(at, 4);
    const std::uint32_t length = big_endian(icns, at + 4);
    ASSERT_GE(length, 8u) << type;
    // Each element's length counts its own 8-byte header and must fit inside the file.
    ASSERT_LE(at + length, icns.size()) << type << " runs past the end";
    std::string_view data = std::string_view(icns).substr(at + 8, length - 8);
    // insert answers false for a type already seen, which fails the test for that duplicate.
    EXPECT_TRUE(types.insert(type).second) << type << " twice";

    if (rgb.contains(type)) {
      const std::uint32_t side = rgb.at(type);
      if (type == "it32") {
        // The it32 element carries four zero bytes before its coded data; they are dropped before
        // counting.
        ASSERT_EQ(data.substr(0, 4), std::string_view("\0\0\0\0", 4));
        data.remove_prefix(4);
      }
      // Three channels per pixel, so a side of 16 unpacks to 3 × 256 = 768 bytes.
      EXPECT_EQ(unpacked_length(data), std::optional<std::size_t>(3 * side * side)) << type;
    } else if (masks.contains(type)) {
      // An 8-bit mask is one uncoded byte per pixel: 256 bytes for a side of 16.
      EXPECT_EQ(data.size(), masks.at(type) * masks.at(type)) << type;
    } else if (type == "ic08") {
      EXPECT_EQ(read_jp2(data), (std::pair<std::uint32_t, std::uint32_t>{256, 256})) << type;
    }
    at += length;
  }
  EXPECT_EQ(types, (std::set<std::string>{"is32", "s8mk", "il32", "l8mk", "ih32", "h8mk", "it32", "t8mk", "ic08"}));
}

// The window's icon and the packaging icons are one drawing: the ICO's
// 16 × 16 image holds the window icon's pixels.
TEST(Icons, TheWindowIconIsTheIcosSixteenBySixteenImage) {
  const std::string ico = read_text_file(icons / "icon.ico");
  const WindowIcon icon = default_window_icon();
  // Only the width is checked; the loops below read 16 rows of four RGBA bytes each, from the top.
  ASSERT_EQ(icon.width, 16);
  for (std::uint32_t i = 0; i < little_endian(ico, 4, 2); ++i) {
    const std::size_t entry = 6 + 16 * i;
    // The first entry whose width byte is 16 is compared and the test returns after it; if no
    // entry matches, the test fails.
    if (little_endian(ico, entry, 1) != 16) continue;
    // The bitmap's pixels follow its 40-byte header as 16 × 16 × 4 bytes of BGRA.
    const std::string_view pixels = std::string_view(ico).substr(little_endian(ico, entry + 12, 4) + 40, 16 * 16 * 4);
    int differing = 0;
    for (std::size_t y = 0; y < 16; ++y) {
      for (std::size_t x = 0; x < 16; ++x) {
        const std::size_t bmp = ((15 - y) * 16 + x) * 4;  // BGRA, rows from the bottom
        const std::size_t rgba = (y * 16 + x) * 4;
        // Alpha is always compared, but colour only where the window icon is not fully
        // transparent. Row y = 0 of the window icon is row 15 of the bitmap.
        const bool visible = icon.rgba[rgba + 3] != 0;
        const bool same = static_cast<std::uint8_t>(pixels[bmp + 3]) == icon.rgba[rgba + 3] &&
                          (!visible || (static_cast<std::uint8_t>(pixels[bmp + 2]) == icon.rgba[rgba] &&
                                        static_cast<std::uint8_t>(pixels[bmp + 1]) == icon.rgba[rgba + 1] &&
                                        static_cast<std::uint8_t>(pixels[bmp]) == icon.rgba[rgba + 2]));
        differing += same ? 0 : 1;
      }
    }
    EXPECT_EQ(differing, 0) << "the window icon and icons/icon.ico were not drawn together (scripts/icons)";
    return;
  }
  FAIL() << "no 16 × 16 image";
}

}  // namespace
}  // namespace quillbay::testing
