/*
 * Test helpers that touch the kernel's loopback network state: forge_unreachable hand-builds a
 * checksummed ICMP destination-unreachable and sends it on a raw socket. loopback_route_mtu reads
 * the route MTU that such a message can lower, and forget_route_mtus flushes it again.
 * loopback_udp_ports lists target ports from the kernel's UDP table.
 */
#include "webrtc/support/forged_icmp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace quillbay::testing {
namespace {

// Internet checksum: big-endian 16-bit words are summed, an odd last byte is padded with zero, and
// carries are folded back in before the complement; a sum of 0x1fffe folds to 0xffff and gives 0.
std::uint16_t checksum(const std::uint8_t* data, std::size_t size) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  }
  if (size % 2 != 0) {
    sum += static_cast<std::uint32_t>(data[size - 1] << 8);
  }
  while (sum >> 16 != 0) {
    sum = (sum & 0xffff) + (sum >> 16);
  }
  return static_cast<std::uint16_t>(~sum);
}

}  // namespace

bool forge_unreachable(std::uint16_t from_port, std::uint16_t to_port, std::uint8_t code, std::uint16_t next_hop_mtu) {
  // ICMP header, then the start of the datagram it is about: its IP header
  // and the UDP header's ports and length.
  std::uint8_t packet[8 + 20 + 8] = {3, code};
  // Bytes 6 and 7 of the ICMP header carry the next-hop MTU; with the default of 0 they stay zero.
  const std::uint16_t mtu = htons(next_hop_mtu);
  std::memcpy(packet + 6, &mtu, 2);
  std::uint8_t* ip = packet + 8;
  // Version 4 with a five-word header, so the quoted IP header is 20 bytes; byte 3 is the low byte
  // of its total length, 20 + 8.
  ip[0] = 0x45;
  ip[3] = 28;
  ip[8] = 64;
  ip[9] = IPPROTO_UDP;
  const std::uint32_t host = htonl(INADDR_LOOPBACK);
  std::memcpy(ip + 12, &host, 4);
  std::memcpy(ip + 16, &host, 4);
  // Quoted UDP ports and a length of 9, a header plus one byte; the checksum is taken while its
  // own field is still zero from the initializer.
  const std::uint16_t udp[] = {htons(from_port), htons(to_port), htons(9)};
  std::memcpy(ip + 20, udp, sizeof udp);
  const std::uint16_t sum = htons(checksum(packet, sizeof packet));
  std::memcpy(packet + 2, &sum, 2);
  // With IPPROTO_ICMP the kernel adds the outer IP header itself, so only the ICMP message is
  // passed in.
  const int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (raw < 0) {
    return false;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = host;
  const bool sent = sendto(raw, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
                    static_cast<ssize_t>(sizeof packet);
  close(raw);
  return sent;
}

int loopback_route_mtu(std::uint16_t port) {
  const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) {
    return -1;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int mtu = -1;
  socklen_t size = sizeof mtu;
  // Connecting fixes the route whose MTU IP_MTU then reports; if either call fails the result is
  // -1.
  if (connect(probe, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
      getsockopt(probe, IPPROTO_IP, IP_MTU, &mtu, &size) != 0) {
    mtu = -1;
  }
  close(probe);
  return mtu;
}

void forget_route_mtus() { std::ofstream("/proc/sys/net/ipv4/route/flush") << "1\n"; }

std::vector<std::uint16_t> loopback_udp_ports() {
  std::vector<std::uint16_t> ports;
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot;
    std::string local;
    fields >> slot >> local;
    const auto colon = local.find(':');
    if (colon == std::string::npos) {
      continue;
    }
    const std::string address = local.substr(0, colon);
    // The local column is hex address:port as the kernel prints it; a port field of 1F90 reads as
    // 8080, and a port listed on both addresses appears twice.
    if (address == "0100007F" || address == "00000000") {
      ports.push_back(static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)));
    }
  }
  return ports;
}

}  // namespace quillbay::testing
