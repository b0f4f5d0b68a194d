#include "webrtc/ice/udp_batch.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/private_network.hpp"
#include "webrtc/ice/port_errors.hpp"
#include "webrtc/ice/udp_offload.hpp"
#include "webrtc/support/forged_icmp.hpp"
#include "webrtc/support/loopback_udp.hpp"

namespace quillbay::webrtc_detail {
namespace {

constexpr std::size_t datagram_size = 1200;  // what DTLS sends at most
constexpr std::uint16_t forged_mtu = 1000;

using testing::loopback;

struct UdpSocket : testing::LoopbackUdpSocket {
  int path_mtu_setting() const {
    int setting = -1;
    socklen_t size = sizeof setting;
    getsockopt(fd(), IPPROTO_IP, IP_MTU_DISCOVER, &setting, &size);
    return setting;
  }
};

// One GSO send of four datagrams from a plain socket: errno, or 0.
int plain_gso_send(const UdpSocket& from, std::uint16_t to_port) {
  std::vector<std::uint8_t> bytes(4 * datagram_size, 1);
  sockaddr_in to = loopback(to_port);
  iovec vector{bytes.data(), bytes.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  msghdr message{};
  message.msg_name = &to;
  message.msg_namelen = sizeof to;
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* segment = CMSG_FIRSTHDR(&message);
  segment->cmsg_level = IPPROTO_UDP;
  segment->cmsg_type = UDP_SEGMENT;
  segment->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  const std::uint16_t size = datagram_size;
  std::memcpy(CMSG_DATA(segment), &size, sizeof size);
  return sendmsg(from.fd(), &message, 0) < 0 ? errno : 0;
}

int set_loopback_mtu(int mtu) {
  UdpSocket control;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (ioctl(control.fd(), SIOCGIFMTU, &request) != 0) {
    return -1;
  }
  const int before = request.ifr_mtu;
  request.ifr_mtu = mtu;
  return ioctl(control.fd(), SIOCSIFMTU, &request) == 0 ? before : -1;
}

// Puts lo's MTU back and forgets the lowered route MTUs when it goes, so
// that nothing outlives one case.
struct PathRestorer {
  ~PathRestorer() {
    if (loopback_mtu > 0) {
      set_loopback_mtu(loopback_mtu);
    }
    testing::forget_route_mtus();
  }
  int loopback_mtu = -1;
};

// Datagrams that arrive at `socket` whole, each of `size` bytes, until
// `expected` have or none come for a while.
std::size_t arrivals(const UdpSocket& socket, std::size_t expected, std::size_t size) {
  std::size_t arrived = 0;
  std::vector<std::uint8_t> buffer(size + 1);
  pollfd readable{socket.fd(), POLLIN, 0};
  while (arrived < expected && poll(&readable, 1, 30'000) == 1) {
    while (recv(socket.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT) == static_cast<ssize_t>(size)) {
      ++arrived;
    }
  }
  return arrived;
}

// Full-size datagrams go out whole whatever the kernel was told or the
// interface takes: a forged "fragmentation needed" naming the batch's own
// addresses, the route's MTU lowered by one naming another socket's (the
// kernel keeps it for every socket to that address for 10 minutes), and an
// interface whose MTU is below the datagrams' size. Before, the last two
// failed every GSO send with EMSGSIZE and dropped every batch for good.
TEST(UdpBatch, FullSizeDatagramsGetThroughAPathMtuBelowTheirSize) {
  QB_REQUIRE_PRIVATE_NETWORK();
  enum class Trouble { forged_for_the_batch, forged_for_the_route, small_interface };
  struct Case {
    const char* name;
    Trouble trouble;
    bool still_batching;  // GSO stays on
  };
  const Case cases[] = {
      {"a forged report naming the batch's addresses", Trouble::forged_for_the_batch, true},
      {"the route's MTU lowered by a forged report", Trouble::forged_for_the_route, true},
      {"an interface MTU below the datagram size", Trouble::small_interface, false},
  };
  const std::vector<std::uint8_t> datagram(datagram_size, 0x17);
  for (const auto& c : cases) {
    UdpSocket socket;
    UdpSocket peer;
    ASSERT_TRUE(watch_port_errors(socket.fd())) << c.name;  // as on the selected pair
    sockaddr_storage to{};
    const sockaddr_in peer_address = loopback(peer.port());
    std::memcpy(&to, &peer_address, sizeof peer_address);
    UdpBatch batch;
    batch.set_path(socket.fd(), to, sizeof peer_address);

    PathRestorer restorer;
    switch (c.trouble) {
      case Trouble::forged_for_the_batch: {
        ASSERT_TRUE(testing::forge_unreachable(socket.port(), peer.port(), 4, forged_mtu)) << c.name;
        pollfd reported{socket.fd(), 0, 0};  // the report, queued before the sends
        ASSERT_EQ(poll(&reported, 1, 120'000), 1) << c.name;
        break;
      }
      case Trouble::forged_for_the_route: {
        UdpSocket bystander;
        ASSERT_TRUE(testing::forge_unreachable(bystander.port(), peer.port(), 4, forged_mtu)) << c.name;
        ASSERT_TRUE(testing::eventually([&] { return testing::loopback_route_mtu(peer.port()) == forged_mtu; },
                                        testing::network_wait))
            << c.name << ": the forgery did not take";
        EXPECT_EQ(plain_gso_send(bystander, peer.port()), EMSGSIZE) << c.name << ": the fault is not shown";
        break;
      }
      case Trouble::small_interface:
        restorer.loopback_mtu = set_loopback_mtu(forged_mtu);
        ASSERT_GT(restorer.loopback_mtu, 0) << c.name;
        break;
    }
    // Several rounds, as SCTP sends again what was lost.
    constexpr int rounds = 4;
    constexpr std::size_t per_round = 16;
    for (int round = 0; round < rounds; ++round) {
      for (std::size_t i = 0; i < per_round; ++i) {
        batch.add(datagram.data(), datagram.size());
      }
      batch.flush();
    }
    EXPECT_EQ(arrivals(peer, rounds * per_round, datagram_size), rounds * per_round) << c.name;
    EXPECT_EQ(batch.batching(), c.still_batching) << c.name;
    batch.clear_path();
  }
}

// The socket is the agent's: once the batch lets it go, its path MTU
// setting is what it was.
TEST(UdpBatch, HandsTheSocketBackAsItWas) {
  QB_REQUIRE_PRIVATE_NETWORK();
  UdpSocket socket;
  UdpSocket peer;
  const int before = socket.path_mtu_setting();
  ASSERT_NE(before, IP_PMTUDISC_OMIT);
  sockaddr_storage to{};
  const sockaddr_in peer_address = loopback(peer.port());
  std::memcpy(&to, &peer_address, sizeof peer_address);
  UdpBatch batch;
  batch.set_path(socket.fd(), to, sizeof peer_address);
  EXPECT_EQ(socket.path_mtu_setting(), IP_PMTUDISC_OMIT);
  batch.clear_path();
  EXPECT_EQ(socket.path_mtu_setting(), before);
}

}  // namespace
}  // namespace quillbay::webrtc_detail
