#include "webrtc/ice/port_errors.hpp"
#include "webrtc/ice/udp_batch.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/private_network.hpp"
#include "webrtc/support/forged_icmp.hpp"
#include "webrtc/support/loopback_udp.hpp"

namespace quillbay::webrtc_detail {
namespace {

using testing::loopback;

// Reports on a socket of the tests' own.
class UdpSocket : public testing::LoopbackUdpSocket {
 public:
  void send_to(std::uint16_t port) const {
    const sockaddr_in to = loopback(port);
    const char byte = 'x';
    sendto(fd(), &byte, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // Waits (up to the tests' network limit) until the error queue has something.
  bool wait_for_report() const {
    pollfd wait{fd(), 0, 0};
    return poll(&wait, 1, 120'000) == 1 && (wait.revents & POLLERR) != 0;
  }
  bool report_pending() const {
    pollfd check{fd(), 0, 0};
    return poll(&check, 1, 0) == 1 && (check.revents & POLLERR) != 0;
  }
  // errno of a plain read of the (empty) socket.
  int read_error() const {
    char byte = 0;
    return recv(fd(), &byte, 1, MSG_DONTWAIT) < 0 ? errno : 0;
  }
};

// A port on 127.0.0.1 that nothing listens on.
std::uint16_t closed_port() {
  UdpSocket taken;
  return taken.port();  // free again once `taken` is gone
}

std::vector<std::uint16_t> ports_of(const std::vector<sockaddr_storage>& addresses) {
  std::vector<std::uint16_t> ports;
  for (const auto& address : addresses) {
    EXPECT_EQ(address.ss_family, AF_INET);
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    EXPECT_EQ(ntohl(in.sin_addr.s_addr), INADDR_LOOPBACK);
    ports.push_back(ntohs(in.sin_port));
  }
  return ports;
}

// Only a closed port counts; every report is read, so that no plain read of
// the socket fails afterwards.
TEST(PortErrors, OnlyClosedPortsAreReportedAndTheQueueIsLeftEmpty) {
  QB_REQUIRE_PRIVATE_NETWORK();
  struct Case {
    const char* name;
    int icmp_code;  // forged; -1: a real datagram to a closed port
    bool reported;
    std::uint32_t too_big_mtu;  // the MTU a "packet too big" names
  };
  const Case cases[] = {
      {"a datagram to a closed port", -1, true, 0},
      {"a forged port unreachable", 3, true, 0},
      {"a host unreachable", 1, false, 0},
      {"a network unreachable", 0, false, 0},
      {"a packet too big", 4, false, 1000},  // "fragmentation needed", next hop MTU 1000
      {"a port administratively closed", 13, false, 0},
  };
  for (const auto& c : cases) {
    UdpSocket socket;
    ASSERT_TRUE(watch_port_errors(socket.fd()));
    const std::uint16_t destination = closed_port();
    if (c.icmp_code < 0) {
      socket.send_to(destination);
    } else {
      ASSERT_TRUE(testing::forge_unreachable(socket.port(), destination, static_cast<std::uint8_t>(c.icmp_code),
                                             static_cast<std::uint16_t>(c.too_big_mtu)));
    }
    ASSERT_TRUE(socket.wait_for_report()) << c.name;
    std::uint32_t too_big_mtu = 0;
    const auto reported = take_closed_port_reports(socket.fd(), &too_big_mtu);
    EXPECT_EQ(too_big_mtu, c.too_big_mtu) << c.name;
    EXPECT_EQ(ports_of(reported), c.reported ? std::vector<std::uint16_t>{destination} : std::vector<std::uint16_t>{})
        << c.name;
    EXPECT_FALSE(socket.report_pending()) << c.name;
    EXPECT_EQ(socket.read_error(), EAGAIN) << c.name;
  }
}

// Reports queued while a socket was watched are dropped when it no longer
// is: the next plain read must not fail with them (the agent would give up
// the socket).
TEST(PortErrors, UnwatchingDropsWhatIsQueued) {
  QB_REQUIRE_PRIVATE_NETWORK();
  UdpSocket socket;
  ASSERT_TRUE(watch_port_errors(socket.fd()));
  const std::uint16_t first = closed_port();
  socket.send_to(first);
  ASSERT_TRUE(socket.wait_for_report());
  unwatch_port_errors(socket.fd());
  EXPECT_FALSE(socket.report_pending());
  EXPECT_EQ(socket.read_error(), EAGAIN);
  EXPECT_TRUE(take_closed_port_reports(socket.fd()).empty());

  // Watched again, the reports are there again.
  ASSERT_TRUE(watch_port_errors(socket.fd()));
  const std::uint16_t second = closed_port();
  socket.send_to(second);
  ASSERT_TRUE(socket.wait_for_report());
  EXPECT_EQ(ports_of(take_closed_port_reports(socket.fd())), std::vector<std::uint16_t>{second});
}

// A report left pending fails the socket's next send, which then sends
// nothing: a batch that meets one still goes out whole.
TEST(PortErrors, ABatchMeetingAPendingReportStillGoesOut) {
  QB_REQUIRE_PRIVATE_NETWORK();
  UdpSocket socket;
  UdpSocket peer;
  ASSERT_TRUE(watch_port_errors(socket.fd()));
  socket.send_to(closed_port());
  ASSERT_TRUE(socket.wait_for_report());

  sockaddr_storage to{};
  const sockaddr_in peer_address = loopback(peer.port());
  std::memcpy(&to, &peer_address, sizeof peer_address);
  UdpBatch batch;
  batch.set_path(socket.fd(), to, sizeof peer_address);
  const std::vector<std::uint8_t> datagram(100, 7);
  for (int i = 0; i < 3; ++i) {
    batch.add(datagram.data(), datagram.size());
  }
  batch.flush();
  std::size_t arrived = 0;
  std::uint8_t buffer[2048];
  pollfd readable{peer.fd(), POLLIN, 0};
  while (arrived < 3 && poll(&readable, 1, 120'000) == 1) {
    while (recv(peer.fd(), buffer, sizeof buffer, MSG_DONTWAIT) == static_cast<ssize_t>(datagram.size())) {
      ++arrived;
    }
  }
  EXPECT_EQ(arrived, 3u);
}

}  // namespace
}  // namespace quillbay::webrtc_detail
