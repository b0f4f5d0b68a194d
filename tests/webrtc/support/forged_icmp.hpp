#pragma once

#include <cstdint>
#include <vector>

namespace quillbay::testing {

// Sends, from a raw socket, an ICMP destination-unreachable with `code` (3:
// port unreachable) about a UDP datagram from 127.0.0.1:`from_port` to
// 127.0.0.1:`to_port`: what anyone who knows the addresses can forge. The
// kernel hands it to the socket bound to `from_port`. `next_hop_mtu` is the
// MTU that a code 4 (fragmentation needed) names. Needs CAP_NET_RAW; false
// when it could not be sent.
bool forge_unreachable(std::uint16_t from_port, std::uint16_t to_port, std::uint8_t code = 3,
                       std::uint16_t next_hop_mtu = 0);

// The MTU the kernel keeps for the route to 127.0.0.1:`port` (what `ip
// route get 127.0.0.1` shows), or -1.
int loopback_route_mtu(std::uint16_t port);
// Forgets the route MTUs the kernel learnt (`ip route flush cache`), so
// that a lowered one does not outlive the test.
void forget_route_mtus();

// The ports of the UDP sockets on 127.0.0.1 (or any address) in this
// network namespace.
std::vector<std::uint16_t> loopback_udp_ports();

}  // namespace quillbay::testing
