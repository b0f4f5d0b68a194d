// A forged ICMP "fragmentation needed" into a file transfer between two
// processes: anyone who knows the pair's addresses and ports (a signaling
// server relays them in the candidates) can send one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>

#include <gtest/gtest.h>

#include "webrtc/support/echo_peer_fixture.hpp"
#include "webrtc/support/forged_icmp.hpp"

namespace quillbay::testing {
namespace {

constexpr std::uint16_t forged_mtu = 1000;  // below the 1228 bytes of a full datagram on the wire

// The UDP ports among candidate lines ("candidate:F 1 udp P ADDRESS PORT typ ...").
std::vector<std::uint16_t> udp_ports(const std::vector<IceCandidate>& candidates) {
  std::vector<std::uint16_t> ports;
  for (const auto& candidate : candidates) {
    std::istringstream fields(candidate.candidate);
    std::string foundation, component, transport, priority, address;
    std::uint16_t port = 0;
    fields >> foundation >> component >> transport >> priority >> address >> port;
    if ((transport == "udp" || transport == "UDP") && address == "127.0.0.1") {
      ports.push_back(port);
    }
  }
  return ports;
}

// Forgets the lowered route MTU when the test ends, pass or fail.
struct RouteMtuGuard {
  ~RouteMtuGuard() { forget_route_mtus(); }
};

using ForgedFragmentationNeeded = EchoPeerTest;

// A sixth of the way into a transfer, "fragmentation needed, next hop MTU
// 1000" is forged for every pair of the two processes' UDP sockets, both
// ways, and once for a bystander's socket to the peer: the route to the
// peer then has MTU 1000 for 10 minutes, as `ip route get` would show. The
// file still arrives intact, on the same connection, within seconds. Before,
// every batched send failed with EMSGSIZE from then on and the transfer
// stood still with both sides "connected".
TEST_F(ForgedFragmentationNeeded, LeavesTheTransferIntact) {
  ASSERT_TRUE(handle_transfers("echo"));
  constexpr std::uint64_t file_size = 96 << 20;
  const auto source = random_file("forged.bin", file_size, 35);

  std::vector<IceCandidate> ours;
  for (const auto& candidate : peer->offerer->candidates.values()) {
    if (candidate) {
      ours.push_back(*candidate);
    }
  }
  const auto here = udp_ports(ours);
  const auto there = udp_ports(peer->child_candidates.values());
  ASSERT_FALSE(here.empty());
  ASSERT_FALSE(there.empty());
  RouteMtuGuard guard;

  auto sending = boost::asio::co_spawn(runtime.executor(), sender.transfer_file("echo", channel(), source.string()),
                                       boost::asio::use_future);
  ASSERT_TRUE(eventually([&] { return incoming_bytes(log.events()) >= file_size / 6; }, network_wait));
  for (const auto a : here) {
    for (const auto b : there) {
      ASSERT_TRUE(forge_unreachable(a, b, 4, forged_mtu));
      ASSERT_TRUE(forge_unreachable(b, a, 4, forged_mtu));
    }
  }
  {
    // A socket that honours the report, so that the route's MTU is lowered
    // for every socket to 127.0.0.1.
    const int bystander = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof local;
    ASSERT_EQ(bind(bystander, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
    getsockname(bystander, reinterpret_cast<sockaddr*>(&local), &size);
    ASSERT_TRUE(forge_unreachable(ntohs(local.sin_port), there.front(), 4, forged_mtu));
    const bool lowered = eventually([&] { return loopback_route_mtu(there.front()) == forged_mtu; }, network_wait);
    close(bystander);
    ASSERT_TRUE(lowered) << "the forgery did not take: the route's MTU is " << loopback_route_mtu(there.front());
  }
  const auto forged = std::chrono::steady_clock::now();
  const std::uint64_t at_forgery = incoming_bytes(log.events());

  ASSERT_EQ(sending.wait_for(network_wait), std::future_status::ready)
      << "the transfer stood still: " << incoming_bytes(log.events()) << " of " << file_size << " bytes arrived";
  const auto took = std::chrono::steady_clock::now() - forged;
  const auto sent = sending.get();
  EXPECT_TRUE(sent.has_value()) << sent.error();
  EXPECT_LT(at_forgery, file_size) << "the file was complete before the forgery";
  EXPECT_EQ(loopback_route_mtu(there.front()), forged_mtu) << "the route's MTU went back up during the transfer";
  EXPECT_EQ(entries(folder), std::vector<std::string>{"forged.bin"});
  EXPECT_EQ(sha256_of_file(folder / "forged.bin"), sha256_of_file(source));
  EXPECT_TRUE(channel()->is_open());
  EXPECT_EQ(std::ranges::count(peer->offerer->states.values(), RtcPeerConnectionState::failed), 0);
  std::printf("%.1f of %.1f MiB had arrived at the forgery; the rest took %.1f s\n",
              static_cast<double>(at_forgery) / (1 << 20), static_cast<double>(file_size) / (1 << 20),
              std::chrono::duration<double>(took).count());
}

}  // namespace
}  // namespace quillbay::testing
