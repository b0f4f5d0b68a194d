#pragma once

#include <cstddef>
#include <cstdint>

namespace quillbay::webrtc_detail {

// The CRC32c of an SCTP packet as it goes in the checksum field (RFC 9260:
// reflected, stored least significant byte first). Uses SSE4.2 where the CPU
// has it.
std::uint32_t sctp_checksum(const std::uint8_t* data, std::size_t size);

// The same without SSE4.2, for comparison.
std::uint32_t sctp_checksum_portable(const std::uint8_t* data, std::size_t size);

}  // namespace quillbay::webrtc_detail
