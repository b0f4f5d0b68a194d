#include "webrtc/sctp/crc32c.hpp"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace quillbay::webrtc_detail {
namespace {

constexpr std::array<std::uint32_t, 256> make_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t crc = i;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc >> 1) ^ ((crc & 1) != 0 ? 0x82F63B78u : 0u);
    }
    table[i] = crc;
  }
  return table;
}

constexpr auto crc_table = make_table();

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) std::uint32_t checksum_sse42(const std::uint8_t* data, std::size_t size) {
  std::uint64_t crc = 0xFFFFFFFFu;
  while (size >= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, data, 8);
    crc = _mm_crc32_u64(crc, word);
    data += 8;
    size -= 8;
  }
  auto crc32 = static_cast<std::uint32_t>(crc);
  while (size-- > 0) {
    crc32 = _mm_crc32_u8(crc32, *data++);
  }
  return ~crc32;
}

const bool have_sse42 = __builtin_cpu_supports("sse4.2");
#endif

}  // namespace

std::uint32_t sctp_checksum_portable(const std::uint8_t* data, std::size_t size) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) {
    crc = (crc >> 8) ^ crc_table[(crc ^ data[i]) & 0xFF];
  }
  return ~crc;
}

std::uint32_t sctp_checksum(const std::uint8_t* data, std::size_t size) {
#if defined(__x86_64__)
  if (have_sse42) {
    return checksum_sse42(data, size);
  }
#endif
  return sctp_checksum_portable(data, size);
}

}  // namespace quillbay::webrtc_detail
