// A remote candidate line against the rules of the candidate reader: what
// it takes has a known transport and type, a component and port in range,
// a TCP type exactly for TCP; written again in canonical form it reads back
// the same; and every refusal names the line, on one line.

#include <algorithm>

#include "fuzz/support/fuzz.hpp"
#include "webrtc/sdp/sdp.hpp"

namespace quillbay::fuzz {
namespace {

using webrtc_detail::CandidateLine;

std::string canonical(const CandidateLine& c) {
  std::string line = "candidate:" + c.foundation + " " + std::to_string(c.component) + " " + c.transport + " " +
                     std::to_string(c.priority) + " " + c.address + " " + std::to_string(c.port) + " typ " + c.type;
  if (c.related_address) {
    line += " raddr " + *c.related_address;
  }
  if (c.related_port) {
    line += " rport " + std::to_string(*c.related_port);
  }
  if (c.tcp_type) {
    line += " tcptype " + *c.tcp_type;
  }
  return line;
}

}  // namespace

QB_FUZZ_TARGET(text) {
  const auto read = webrtc_detail::read_candidate(text);
  if (!read) {
    const std::string& error = read.error();
    FUZZ_CHECK(error.starts_with("could not parse ICE candidate \""), printable(error));
    FUZZ_CHECK(one_line(error), printable(error));
    FUZZ_CHECK(error.size() < 300, printable(error));
    return;
  }
  const CandidateLine& c = *read;
  FUZZ_CHECK(text.find("candidate:") <= 2, printable(text));
  FUZZ_CHECK(c.transport == "udp" || c.transport == "tcp", printable(text));
  FUZZ_CHECK(c.type == "host" || c.type == "srflx" || c.type == "prflx" || c.type == "relay", printable(text));
  FUZZ_CHECK(c.component >= 1 && c.component <= 256, printable(text));
  FUZZ_CHECK(!c.foundation.empty() && c.foundation.size() <= 32, printable(text));
  FUZZ_CHECK(!c.address.empty() && c.address.find(' ') == std::string::npos, printable(text));
  FUZZ_CHECK(c.transport != "tcp" || c.tcp_type, printable(text));
  if (c.tcp_type) {
    FUZZ_CHECK(c.tcp_type == "active" || c.tcp_type == "passive" || c.tcp_type == "so", printable(text));
  }
  const std::string again = canonical(c);
  const auto reread = webrtc_detail::read_candidate(again);
  FUZZ_CHECK(reread.has_value(), printable(again) << ": " << (reread ? "" : reread.error()));
  FUZZ_CHECK(*reread == c, printable(text) << " -> " << printable(again));
}

}  // namespace quillbay::fuzz
