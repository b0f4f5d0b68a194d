// Datagrams that a third party sends with a peer's own source address and
// port, into a file transfer between two processes.
#include <arpa/inet.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "webrtc/support/echo_peer_fixture.hpp"

namespace quillbay::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The IPv4 UDP addresses among candidate lines ("candidate:F 1 udp P ADDRESS PORT typ ...").
std::vector<sockaddr_in> udp_addresses(const std::vector<IceCandidate>& candidates) {
  std::vector<sockaddr_in> addresses;
  for (const auto& candidate : candidates) {
    std::istringstream fields(candidate.candidate);
    std::string foundation, component, transport, priority, address;
    std::uint16_t port = 0;
    fields >> foundation >> component >> transport >> priority >> address >> port;
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    if ((transport == "udp" || transport == "UDP") && inet_pton(AF_INET, address.c_str(), &in.sin_addr) == 1) {
      addresses.push_back(in);
    }
  }
  return addresses;
}

// Sends `payload` in one UDP datagram whose source is `from`, through a raw
// socket (the test runs as root in its own namespace).
void send_spoofed(const sockaddr_in& from, const sockaddr_in& to, const Bytes& payload) {
  const int fd = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  Bytes packet(sizeof(iphdr) + sizeof(udphdr) + payload.size());
  auto* ip = reinterpret_cast<iphdr*>(packet.data());
  ip->version = 4;
  ip->ihl = 5;
  ip->ttl = 64;
  ip->protocol = IPPROTO_UDP;
  ip->tot_len = htons(static_cast<std::uint16_t>(packet.size()));
  ip->saddr = from.sin_addr.s_addr;
  ip->daddr = to.sin_addr.s_addr;
  auto* udp = reinterpret_cast<udphdr*>(packet.data() + sizeof(iphdr));
  udp->source = from.sin_port;
  udp->dest = to.sin_port;
  udp->len = htons(static_cast<std::uint16_t>(sizeof(udphdr) + payload.size()));
  std::memcpy(packet.data() + sizeof(iphdr) + sizeof(udphdr), payload.data(), payload.size());
  const auto sent = sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  const int error = errno;
  close(fd);
  ASSERT_EQ(sent, static_cast<ssize_t>(packet.size())) << std::strerror(error);
}

// A record in epoch 1 with a sequence number far ahead of the window.
Bytes forged_record(std::uint8_t type, std::size_t length) {
  Bytes record = {type, 0xfe, 0xfd, 0x00, 0x01, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00};
  record.push_back(static_cast<std::uint8_t>(length >> 8));
  record.push_back(static_cast<std::uint8_t>(length));
  record.resize(record.size() + length, 0x41);
  return record;
}

using SpoofedRecords = EchoPeerTest;

// The child echoes every message, so this side's sender sends a file to
// this side's receiver through it, acknowledgement included. A sixth of the
// way in, records that OpenSSL would take as fatal (AES-GCM ones shorter
// than their nonce and tag) and datagrams of broken framing arrive at both
// processes as if from the other; the file still arrives intact, on the
// same connection.
TEST_F(SpoofedRecords, FromThePeersAddressLeaveTheTransferIntact) {
  ASSERT_TRUE(handle_transfers("echo"));
  constexpr std::uint64_t file_size = 96 << 20;
  const auto source = random_file("spoofed.bin", file_size, 11);

  std::vector<IceCandidate> ours;
  for (const auto& candidate : peer->offerer->candidates.values()) {
    if (candidate) {
      ours.push_back(*candidate);
    }
  }
  const auto here = udp_addresses(ours);
  const auto there = udp_addresses(peer->child_candidates.values());
  ASSERT_FALSE(here.empty());
  ASSERT_FALSE(there.empty());

  auto sending = boost::asio::co_spawn(runtime.executor(), sender.transfer_file("echo", channel(), source.string()),
                                       boost::asio::use_future);
  ASSERT_TRUE(eventually([&] { return incoming_bytes(log.events()) >= file_size / 6; }, network_wait));
  Bytes body_cut_short = forged_record(23, 30);
  body_cut_short.resize(20);
  const std::vector<Bytes> forgeries = {forged_record(23, 1),  forged_record(23, 23), forged_record(21, 2),
                                        forged_record(22, 12), body_cut_short,        Bytes{23, 0xfe, 0xfd}};
  for (const Bytes& forgery : forgeries) {
    for (const auto& a : here) {
      for (const auto& b : there) {
        send_spoofed(b, a, forgery);
        send_spoofed(a, b, forgery);
      }
    }
  }
  const std::uint64_t at_spoofing = incoming_bytes(log.events());

  ASSERT_EQ(sending.wait_for(network_wait), std::future_status::ready);
  const auto sent = sending.get();
  EXPECT_TRUE(sent.has_value()) << sent.error();
  EXPECT_LT(at_spoofing, file_size) << "the file was complete before the spoofing";
  EXPECT_EQ(entries(folder), std::vector<std::string>{"spoofed.bin"});
  EXPECT_EQ(sha256_of_file(folder / "spoofed.bin"), sha256_of_file(source));
  EXPECT_TRUE(channel()->is_open());
  EXPECT_EQ(std::ranges::count(peer->offerer->states.values(), RtcPeerConnectionState::failed), 0);
}

}  // namespace
}  // namespace quillbay::testing
