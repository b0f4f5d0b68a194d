#include "platform/webrtc/gro_receiver.hpp"

#include <arpa/inet.h>
#include <linux/udp.h>
#include <netinet/in.h>
#include <poll.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/private_network.hpp"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace quillbay::webrtc_detail {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A DTLS application-data record of `size` bytes, its bytes numbered by `seed`.
Bytes dtls_record(std::size_t size, std::uint8_t seed) {
  Bytes record(size, seed);
  record[0] = 23;
  record[1] = 0xfe;
  record[2] = 0xfd;
  return record;
}

// A STUN binding request of `size` bytes (the agent's consent checks are such).
Bytes stun_request(std::size_t size, std::uint8_t seed) {
  Bytes packet(size, seed);
  const std::uint8_t header[] = {0x00, 0x01, 0x00, static_cast<std::uint8_t>(size - 20), 0x21, 0x12, 0xa4, 0x42};
  std::memcpy(packet.data(), header, sizeof header);
  return packet;
}

sockaddr_storage address(const char* ip, std::uint16_t port) {
  sockaddr_storage storage{};
  auto& in = reinterpret_cast<sockaddr_in&>(storage);
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  inet_pton(AF_INET, ip, &in.sin_addr);
  return storage;
}

struct Recorder : GroReceiver::Sink {
  void gro_dtls(const std::uint8_t* data, std::size_t size) override { dtls.emplace_back(data, data + size); }
  void gro_remote_port_closed() override { ++remote_port_closed; }
  std::vector<Bytes> dtls;
  int remote_port_closed = 0;
};

std::vector<Bytes> for_agent(GroReceiver& receiver) {
  std::vector<Bytes> out;
  while (auto datagram = receiver.next_for_agent()) {
    out.push_back(datagram->bytes);
  }
  return out;
}

Bytes joined(const std::vector<Bytes>& datagrams) {
  Bytes all;
  for (const auto& datagram : datagrams) {
    all.insert(all.end(), datagram.begin(), datagram.end());
  }
  return all;
}

const sockaddr_storage remote = address("127.0.0.1", 4000);
const sockaddr_storage stranger = address("127.0.0.1", 4001);

TEST(GroReceiver, SplitsCoalescedBuffersAndHandsEverythingButTheRemotesDtlsToTheAgent) {
  struct Case {
    const char* name;
    std::vector<Bytes> datagrams;  // as sent, coalesced into one buffer
    std::size_t segment;
    const sockaddr_storage* from;
    bool sink;
    std::vector<std::size_t> to_dtls;   // indexes into datagrams
    std::vector<std::size_t> to_agent;  // in order
  };
  const std::vector<Case> cases = {
      {"consent check at the tail of a DTLS run",
       {dtls_record(1200, 1), dtls_record(1200, 2), stun_request(96, 3)},
       1200,
       &remote,
       true,
       {0, 1},
       {2}},
      {"short DTLS record ends a run", {dtls_record(1200, 1), dtls_record(300, 2)}, 1200, &remote, true, {0, 1}, {}},
      {"two equal STUN packets", {stun_request(96, 1), stun_request(96, 2)}, 96, &remote, true, {}, {0, 1}},
      {"one datagram, not coalesced", {stun_request(80, 1)}, 0, &remote, true, {}, {0}},
      {"DTLS from another address", {dtls_record(1200, 1), dtls_record(1200, 2)}, 1200, &stranger, true, {}, {0, 1}},
      {"no sink: all to the agent", {dtls_record(1200, 1), stun_request(96, 2)}, 1200, &remote, false, {}, {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    GroReceiver receiver(-1);
    receiver.set_remote(remote, sizeof(sockaddr_in));
    if (c.sink) {
      receiver.set_sink(&recorder);
    }
    const Bytes buffer = joined(c.datagrams);
    receiver.take(buffer.data(), buffer.size(), c.segment, *c.from, sizeof(sockaddr_in));
    std::vector<Bytes> dtls;
    for (std::size_t i : c.to_dtls) {
      dtls.push_back(c.datagrams[i]);
    }
    std::vector<Bytes> agent;
    for (std::size_t i : c.to_agent) {
      agent.push_back(c.datagrams[i]);
    }
    EXPECT_EQ(recorder.dtls, dtls);
    EXPECT_EQ(for_agent(receiver), agent);
  }
}

// Through a real socket: one GSO send coalesced on loopback, read the way
// the agent reads its sockets.
// A non-blocking UDP socket on 127.0.0.1, as the agent makes them.
GSocket* make_socket() {
  GSocket* socket = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, nullptr);
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* any_port = g_inet_socket_address_new(loopback, 0);
  EXPECT_TRUE(g_socket_bind(socket, any_port, FALSE, nullptr));
  g_object_unref(any_port);
  g_object_unref(loopback);
  g_socket_set_blocking(socket, FALSE);
  return socket;
}

void native(GSocket* socket, sockaddr_storage& storage) {
  GSocketAddress* local = g_socket_get_local_address(socket, nullptr);
  g_socket_address_to_native(local, &storage, sizeof storage, nullptr);
  g_object_unref(local);
}

TEST(GroReceiver, TheAgentsReadOfTheSocketReturnsTheStunPacketOfACoalescedBuffer) {
  QB_REQUIRE_PRIVATE_NETWORK();
  GSocket* receiving = make_socket();
  GSocket* sending = make_socket();
  sockaddr_storage receiving_address{};
  sockaddr_storage sending_address{};
  native(receiving, receiving_address);
  native(sending, sending_address);

  auto receiver = GroReceiver::attach(receiving);
  if (!receiver) {
    g_object_unref(sending);
    g_object_unref(receiving);
    GTEST_SKIP() << "no UDP GRO here";
  }
  Recorder recorder;
  receiver->set_remote(sending_address, sizeof(sockaddr_in));
  receiver->set_sink(&recorder);

  const std::vector<Bytes> datagrams = {dtls_record(1200, 1), dtls_record(1200, 2), stun_request(96, 3)};
  Bytes all = joined(datagrams);
  iovec vector{all.data(), all.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  msghdr message{};
  message.msg_name = &receiving_address;
  message.msg_namelen = sizeof(sockaddr_in);
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* segment = CMSG_FIRSTHDR(&message);
  segment->cmsg_level = IPPROTO_UDP;
  segment->cmsg_type = UDP_SEGMENT;
  segment->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  const std::uint16_t size = 1200;
  std::memcpy(CMSG_DATA(segment), &size, sizeof size);
  ASSERT_EQ(sendmsg(g_socket_get_fd(sending), &message, 0), static_cast<ssize_t>(all.size())) << std::strerror(errno);
  pollfd ready{g_socket_get_fd(receiving), POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 10'000), 1);
  std::uint8_t first = 0;
  ASSERT_EQ(recv(g_socket_get_fd(receiving), &first, 1, MSG_PEEK | MSG_TRUNC), static_cast<ssize_t>(all.size()))
      << "the datagrams were not coalesced";

  std::uint8_t buffer[2048];
  GInputVector input{buffer, sizeof buffer};
  GSocketAddress* from = nullptr;
  GError* error = nullptr;
  const gssize got = g_socket_receive_message(receiving, &from, &input, 1, nullptr, nullptr, nullptr, nullptr, &error);
  ASSERT_EQ(got, 96) << (error != nullptr ? error->message : "");
  EXPECT_EQ(Bytes(buffer, buffer + got), datagrams[2]);
  sockaddr_storage from_native{};
  ASSERT_NE(from, nullptr);
  g_socket_address_to_native(from, &from_native, sizeof from_native, nullptr);
  g_object_unref(from);
  EXPECT_EQ(std::memcmp(&from_native, &sending_address, sizeof(sockaddr_in)), 0);
  EXPECT_EQ(recorder.dtls, (std::vector<Bytes>{datagrams[0], datagrams[1]}));

  // Nothing else is waiting.
  EXPECT_EQ(g_socket_receive_message(receiving, nullptr, &input, 1, nullptr, nullptr, nullptr, nullptr, &error), -1);
  EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK));
  g_clear_error(&error);

  // A socket with no receiver reads as GLib reads it.
  const Bytes reply = stun_request(120, 4);
  ASSERT_EQ(sendto(g_socket_get_fd(receiving), reply.data(), reply.size(), 0,
                   reinterpret_cast<const sockaddr*>(&sending_address), sizeof(sockaddr_in)),
            static_cast<ssize_t>(reply.size()));
  pollfd answer{g_socket_get_fd(sending), POLLIN, 0};
  ASSERT_EQ(poll(&answer, 1, 10'000), 1);
  EXPECT_EQ(g_socket_receive_message(sending, nullptr, &input, 1, nullptr, nullptr, nullptr, nullptr, &error), 120);

  receiver->detach();
  g_object_unref(sending);
  g_object_unref(receiving);
}

// The agent's read of the socket, as GLib answers it: bytes, or the GIO error code.
std::pair<gssize, int> agent_read(GSocket* socket) {
  std::uint8_t buffer[2048];
  GInputVector input{buffer, sizeof buffer};
  GError* error = nullptr;
  const gssize got = g_socket_receive_message(socket, nullptr, &input, 1, nullptr, nullptr, nullptr, nullptr, &error);
  const int code = error != nullptr ? error->code : -1;
  g_clear_error(&error);
  return {got, code};
}

// Sends one byte from `socket` to a port nobody listens on, and waits until
// the socket's answer is queued; that port's address.
sockaddr_storage send_to_closed_port(GSocket* socket) {
  GSocket* gone = make_socket();
  sockaddr_storage address{};
  native(gone, address);
  g_object_unref(gone);
  const char byte = 'x';
  EXPECT_EQ(
      sendto(g_socket_get_fd(socket), &byte, 1, 0, reinterpret_cast<const sockaddr*>(&address), sizeof(sockaddr_in)),
      1);
  pollfd reported{g_socket_get_fd(socket), 0, 0};
  EXPECT_EQ(poll(&reported, 1, 120'000), 1);
  EXPECT_NE(reported.revents & POLLERR, 0);
  return address;
}

// Reports of closed ports are on only once the agent's reads are seen to
// come through the receiver; then only the remote's goes to the sink, and
// none of them fails the agent's read.
TEST(GroReceiver, ReportsTheRemotesClosedPortAndNeverFailsTheAgentsReadWithIt) {
  QB_REQUIRE_PRIVATE_NETWORK();
  GSocket* socket = make_socket();
  auto receiver = GroReceiver::attach(socket);
  if (!receiver) {
    g_object_unref(socket);
    GTEST_SKIP() << "no UDP GRO here";
  }
  Recorder recorder;
  GSocket* peer = make_socket();
  sockaddr_storage peer_address{};
  native(peer, peer_address);
  receiver->set_remote(peer_address, sizeof(sockaddr_in));
  receiver->set_sink(&recorder);
  EXPECT_FALSE(receiver->watching_port_errors());
  EXPECT_EQ(agent_read(socket), (std::pair<gssize, int>{-1, G_IO_ERROR_WOULD_BLOCK}));
  ASSERT_TRUE(receiver->watching_port_errors());

  // Another address's closed port: read and dropped.
  send_to_closed_port(socket);
  EXPECT_EQ(agent_read(socket), (std::pair<gssize, int>{-1, G_IO_ERROR_WOULD_BLOCK}));
  EXPECT_EQ(recorder.remote_port_closed, 0);

  // The remote's, with one of its datagrams queued before the report: the
  // datagram still reaches the agent.
  const Bytes request = stun_request(40, 5);
  sockaddr_storage own_address{};
  native(socket, own_address);
  ASSERT_EQ(sendto(g_socket_get_fd(peer), request.data(), request.size(), 0,
                   reinterpret_cast<const sockaddr*>(&own_address), sizeof(sockaddr_in)),
            static_cast<ssize_t>(request.size()));
  g_object_unref(peer);  // its port is closed now
  const char byte = 'x';
  ASSERT_EQ(sendto(g_socket_get_fd(socket), &byte, 1, 0, reinterpret_cast<const sockaddr*>(&peer_address),
                   sizeof(sockaddr_in)),
            1);
  pollfd reported{g_socket_get_fd(socket), 0, 0};
  ASSERT_EQ(poll(&reported, 1, 120'000), 1);
  EXPECT_EQ(agent_read(socket), (std::pair<gssize, int>{static_cast<gssize>(request.size()), -1}));
  EXPECT_EQ(agent_read(socket), (std::pair<gssize, int>{-1, G_IO_ERROR_WOULD_BLOCK}));
  EXPECT_EQ(recorder.remote_port_closed, 1);

  // Detached, the socket reports nothing, and what was queued is gone.
  send_to_closed_port(socket);
  receiver->detach();
  EXPECT_FALSE(receiver->watching_port_errors());
  EXPECT_EQ(agent_read(socket), (std::pair<gssize, int>{-1, G_IO_ERROR_WOULD_BLOCK}));
  EXPECT_EQ(recorder.remote_port_closed, 1);
  g_object_unref(socket);
}

}  // namespace
}  // namespace quillbay::webrtc_detail
