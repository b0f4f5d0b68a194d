#pragma once

#include <cstdint>
#include <vector>

namespace quillbay::testing {

// Sends, from a raw socket, an ICMP destination-unreachable with `code` (3:
// port unreachable) about a UDP datagram from 127.0.0.1:`from_port` to
// 127.0.0.1:`to_port`: what anyone who knows the addresses can forge. The
// kernel hands it to the socket bound to `from_port`. Needs CAP_NET_RAW;
// false when it could not be sent.
bool forge_unreachable(std::uint16_t from_port, std::uint16_t to_port, std::uint8_t code = 3);

// The ports of the UDP sockets on 127.0.0.1 (or any address) in this
// network namespace.
std::vector<std::uint16_t> loopback_udp_ports();

}  // namespace quillbay::testing
