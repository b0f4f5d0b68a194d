// A message on the data channels' control stream against the open's rules
// (RFC 8832 §5.1): it is an open exactly when its fixed 12 bytes are there,
// its type is 0x03, and its label and protocol end within it; each field is
// the bytes at its place.

#include "fuzz/support/fuzz.hpp"
#include "webrtc/sctp/dcep.hpp"

namespace quillbay::fuzz {
namespace {

std::uint32_t big_endian(std::string_view bytes, std::size_t at, std::size_t size) {
  std::uint32_t value = 0;
  for (std::size_t i = at; i < at + size; ++i) {
    value = value << 8 | static_cast<unsigned char>(bytes[i]);
  }
  return value;
}

}  // namespace

QB_FUZZ_TARGET(text) {
  const auto read = webrtc_detail::read_dcep_open(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  const bool fixed_part = text.size() >= 12 && text[0] == '\x03';
  const std::size_t label_size = fixed_part ? big_endian(text, 8, 2) : 0;
  const std::size_t protocol_size = fixed_part ? big_endian(text, 10, 2) : 0;
  const bool open = fixed_part && 12 + label_size + protocol_size <= text.size();
  FUZZ_CHECK(read.has_value() == open, printable(text));
  if (!read) {
    return;
  }
  FUZZ_CHECK(read->channel_type == static_cast<unsigned char>(text[1]), printable(text));
  FUZZ_CHECK(read->priority == big_endian(text, 2, 2), printable(text));
  FUZZ_CHECK(read->reliability == big_endian(text, 4, 4), printable(text));
  FUZZ_CHECK(read->label == text.substr(12, label_size), printable(text));
  FUZZ_CHECK(read->protocol == text.substr(12 + label_size, protocol_size), printable(text));
}

}  // namespace quillbay::fuzz
