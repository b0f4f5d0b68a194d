#include "webrtc/ice/gro_receiver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <stun/usages/ice.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/private_network.hpp"
#include "webrtc/gro_link.hpp"
#include "webrtc/ice/udp_offload.hpp"
#include "webrtc/sdp/sdp.hpp"
#include "webrtc/support/peers.hpp"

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
  void gro_dtls(const std::uint8_t* data, std::size_t size) override {
    dtls.emplace_back(data, data + size);
    seen.emplace_back("record");
  }
  void gro_remote_port_closed() override { seen.emplace_back("closed"); }
  std::vector<Bytes> dtls;
  std::vector<std::string> seen;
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

// Sends `datagrams` to `to` in one UDP GSO send of `segment`-byte segments.
void send_gso(int fd, const sockaddr_storage& to, const std::vector<Bytes>& datagrams, std::uint16_t segment) {
  Bytes all = joined(datagrams);
  iovec vector{all.data(), all.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  msghdr message{};
  message.msg_name = const_cast<sockaddr_storage*>(&to);
  message.msg_namelen = sizeof(sockaddr_in);
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = IPPROTO_UDP;
  header->cmsg_type = UDP_SEGMENT;
  header->cmsg_len = CMSG_LEN(sizeof segment);
  std::memcpy(CMSG_DATA(header), &segment, sizeof segment);
  ASSERT_EQ(sendmsg(fd, &message, 0), static_cast<ssize_t>(all.size())) << std::strerror(errno);
}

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
    EXPECT_TRUE(recorder.dtls.empty()) << "records went to the sink before their delivery";
    receiver.deliver();
    EXPECT_EQ(recorder.dtls, dtls);
    EXPECT_EQ(for_agent(receiver), agent);
  }
}

// Records that still wait when the transport lets go are not handed to it.
TEST(GroReceiver, RecordsKeptWhenTheSinkLetsGoAreDropped) {
  Recorder recorder;
  GroReceiver receiver(-1);
  receiver.set_remote(remote, sizeof(sockaddr_in));
  receiver.set_sink(&recorder);
  const Bytes buffer = joined({dtls_record(1200, 1), dtls_record(1200, 2)});
  receiver.take(buffer.data(), buffer.size(), 1200, remote, sizeof(sockaddr_in));
  receiver.detach();
  receiver.deliver();
  EXPECT_TRUE(recorder.dtls.empty());
  // From now on everything goes to the agent.
  receiver.take(buffer.data(), buffer.size(), 1200, remote, sizeof(sockaddr_in));
  EXPECT_EQ(for_agent(receiver).size(), 2u);
}

// Two UDP sockets on loopback: `receiving` as the agent's, `sending` as the
// remote's. Work the receiver defers is kept here until the test runs it.
class GroSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    QB_REQUIRE_PRIVATE_NETWORK();
    receiving = make_socket(receiving_address);
    sending = make_socket(sending_address);
  }
  void TearDown() override {
    if (receiver) {
      receiver->detach();
    }
    for (GSocket* socket : {sending, receiving}) {
      if (socket != nullptr) {
        g_object_unref(socket);
      }
    }
  }

  static GSocket* make_socket(sockaddr_storage& native) {
    GSocket* socket = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, nullptr);
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* any_port = g_inet_socket_address_new(loopback, 0);
    EXPECT_TRUE(g_socket_bind(socket, any_port, FALSE, nullptr));
    g_object_unref(any_port);
    g_object_unref(loopback);
    g_socket_set_blocking(socket, FALSE);
    GSocketAddress* local = g_socket_get_local_address(socket, nullptr);
    g_socket_address_to_native(local, &native, sizeof native, nullptr);
    g_object_unref(local);
    return socket;
  }

  // Registers a receiver for `receiving` with `sending` as the remote; false
  // where this process does not read sockets through the receiver.
  bool attach() {
    receiver = GroReceiver::attach(
        receiving, [this](std::move_only_function<void()> work) { deferred.push_back(std::move(work)); });
    if (!receiver) {
      return false;
    }
    receiver->set_remote(sending_address, sizeof(sockaddr_in));
    receiver->set_sink(&recorder);
    return true;
  }

  void run_deferred() {
    auto work = std::move(deferred);
    deferred.clear();
    for (auto& item : work) {
      item();
    }
  }

  // Sends `datagrams` from `sending` in one GSO send of `segment`-byte
  // segments and waits until they can be read.
  void send_burst(const std::vector<Bytes>& datagrams, std::uint16_t segment) {
    send_gso(g_socket_get_fd(sending), receiving_address, datagrams, segment);
    wait_readable();
  }

  void send_one(const Bytes& datagram) {
    ASSERT_EQ(sendto(g_socket_get_fd(sending), datagram.data(), datagram.size(), 0,
                     reinterpret_cast<const sockaddr*>(&receiving_address), sizeof(sockaddr_in)),
              static_cast<ssize_t>(datagram.size()));
    wait_readable();
  }

  void wait_readable() {
    pollfd ready{g_socket_get_fd(receiving), POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 10'000), 1);
  }

  // Sends a byte from `receiving` to `to`, whose port nobody listens on, and
  // waits until the kernel's report of it is queued.
  void report_closed_port(const sockaddr_storage& to) {
    const char byte = 'x';
    ASSERT_EQ(
        sendto(g_socket_get_fd(receiving), &byte, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in)),
        1);
    pollfd reported{g_socket_get_fd(receiving), 0, 0};
    ASSERT_EQ(poll(&reported, 1, 120'000), 1);
    ASSERT_NE(reported.revents & POLLERR, 0);
  }

  // The size of the next buffer a plain read would return.
  ssize_t next_read_size() {
    std::uint8_t first = 0;
    return recv(g_socket_get_fd(receiving), &first, 1, MSG_PEEK | MSG_TRUNC);
  }

  int gro_option() {
    int on = -1;
    socklen_t size = sizeof on;
    getsockopt(g_socket_get_fd(receiving), IPPROTO_UDP, UDP_GRO, &on, &size);
    return on;
  }

  // One read as libnice 0.1.21's UDP socket makes it: the datagram's bytes,
  // or nothing once it would block. `from` gets the sender when given.
  std::optional<Bytes> agent_read(sockaddr_storage* from = nullptr) {
    std::uint8_t buffer[65536];
    GInputVector input{buffer, sizeof buffer};
    GSocketAddress* address = nullptr;
    GError* error = nullptr;
    gint flags = G_SOCKET_MSG_NONE;
    const gssize got =
        g_socket_receive_message(receiving, &address, &input, 1, nullptr, nullptr, &flags, nullptr, &error);
    if (got < 0) {
      EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) << error->message;
      g_clear_error(&error);
      return std::nullopt;
    }
    if (from != nullptr && address != nullptr) {
      g_socket_address_to_native(address, from, sizeof *from, nullptr);
    }
    if (address != nullptr) {
      g_object_unref(address);
    }
    return Bytes(buffer, buffer + got);
  }

  GSocket* receiving = nullptr;
  GSocket* sending = nullptr;
  sockaddr_storage receiving_address{};
  sockaddr_storage sending_address{};
  std::shared_ptr<GroReceiver> receiver;
  Recorder recorder;
  std::vector<std::move_only_function<void()>> deferred;
};

// The build says whether this program's link reaches the override. Where it
// does, every socket gets a receiver; where it does not (exclude-libs), none
// may, and the rest of the test has nothing to look at.
#define QB_REQUIRE_RECEIVER()                                               \
  if (!quillbay::testing::gro_override_linked) {                            \
    ASSERT_FALSE(attach()) << "the exclude-libs link reached the override"; \
    return;                                                                 \
  }                                                                         \
  ASSERT_TRUE(attach()) << "this program's reads of its sockets miss the GRO receiver"

// The agent's first read switches GRO on; from then on a STUN packet at the
// tail of a coalesced burst comes to the agent on its own, while the DTLS
// records before it reach the sink only after the read has returned. Once
// the transport lets go, GRO stays on and bursts are still split for the
// agent.
TEST_F(GroSocket, TheAgentsReadArmsGroAndGetsTheStunPacketAtTheTailOfABurst) {
  QB_REQUIRE_RECEIVER();
  EXPECT_FALSE(receiver->armed());
  EXPECT_EQ(gro_option(), 0);
  EXPECT_EQ(agent_read(), std::nullopt);
  EXPECT_TRUE(receiver->armed());
  EXPECT_EQ(gro_option(), 1);

  const std::vector<Bytes> burst = {dtls_record(1200, 1), dtls_record(1200, 2), stun_request(96, 3)};
  send_burst(burst, 1200);
  ASSERT_EQ(next_read_size(), 2496) << "the datagrams were not coalesced";
  sockaddr_storage from{};
  EXPECT_EQ(agent_read(&from), burst[2]);
  EXPECT_EQ(std::memcmp(&from, &sending_address, sizeof(sockaddr_in)), 0);
  EXPECT_TRUE(recorder.dtls.empty()) << "records went to the sink inside the agent's read";
  EXPECT_EQ(agent_read(), std::nullopt);
  EXPECT_EQ(deferred.size(), 1u);
  run_deferred();
  EXPECT_EQ(recorder.dtls, (std::vector<Bytes>{burst[0], burst[1]}));

  receiver->detach();
  EXPECT_EQ(gro_option(), 1);
  send_burst(burst, 1200);
  ASSERT_EQ(next_read_size(), 2496);
  for (const Bytes& datagram : burst) {
    EXPECT_EQ(agent_read(), datagram);
  }
  EXPECT_EQ(agent_read(), std::nullopt);
  EXPECT_EQ(recorder.dtls.size(), 2u);
}

// A call of any other shape, or for a socket with no receiver, is GLib's
// own read: it switches nothing on, and with GRO off the kernel hands a
// burst over one datagram at a time.
TEST_F(GroSocket, OtherReadsGoToGlibAndLeaveGroOff) {
  struct Case {
    const char* name;
    bool with_receiver;
    gint flags;
    bool control_messages;
    bool cancellable;
    bool error;
  };
  const std::vector<Case> cases = {
      {"no receiver, the agent's shape", false, G_SOCKET_MSG_NONE, false, false, true},
      {"flags asked for", true, G_SOCKET_MSG_PEEK, false, false, true},
      {"control messages asked for", true, G_SOCKET_MSG_NONE, true, false, true},
      {"cancellable", true, G_SOCKET_MSG_NONE, false, true, true},
      {"no error out", true, G_SOCKET_MSG_NONE, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.with_receiver && !receiver) {
      QB_REQUIRE_RECEIVER();
    }
    send_burst({dtls_record(1200, 1), dtls_record(1200, 2), stun_request(96, 3)}, 1200);
    std::uint8_t buffer[65536];
    GInputVector input{buffer, sizeof buffer};
    GSocketControlMessage** messages = nullptr;
    gint message_count = 0;
    gint flags = c.flags;
    GCancellable* cancellable = c.cancellable ? g_cancellable_new() : nullptr;
    GError* error = nullptr;
    const gssize got = g_socket_receive_message(receiving, nullptr, &input, 1, c.control_messages ? &messages : nullptr,
                                                c.control_messages ? &message_count : nullptr, &flags, cancellable,
                                                c.error ? &error : nullptr);
    EXPECT_EQ(got, 1200) << (error != nullptr ? error->message : "");
    g_clear_error(&error);
    g_free(messages);
    if (cancellable != nullptr) {
      g_object_unref(cancellable);
    }
    EXPECT_EQ(gro_option(), 0);
    if (receiver) {
      EXPECT_FALSE(receiver->armed());
    }
    while (recv(g_socket_get_fd(receiving), buffer, sizeof buffer, MSG_DONTWAIT) >= 0) {
    }
  }
}

// Reads that bring nothing for the agent (a stream of the remote's records)
// stop after a round's worth, and no more buffers are kept until the round
// has ended and handed them on.
TEST_F(GroSocket, TheAgentsReadLetsTheLoopGoAfterARoundsWorth) {
  QB_REQUIRE_RECEIVER();
  EXPECT_EQ(agent_read(), std::nullopt);
  std::vector<Bytes> sent;
  for (int i = 0; i < 40; ++i) {
    sent.push_back(dtls_record(1000, static_cast<std::uint8_t>(i)));
    send_one(sent.back());
  }
  EXPECT_EQ(agent_read(), std::nullopt);
  EXPECT_TRUE(recorder.dtls.empty());
  EXPECT_EQ(agent_read(), std::nullopt);
  run_deferred();
  EXPECT_EQ(recorder.dtls, std::vector<Bytes>(sent.begin(), sent.begin() + 32));
  EXPECT_EQ(agent_read(), std::nullopt);
  run_deferred();
  EXPECT_EQ(recorder.dtls, sent);
}

// DTLS-looking bytes with an epoch no session uses: whoever reads them drops
// them.
Bytes foreign_dtls(std::size_t size, std::uint8_t seed) {
  Bytes record = dtls_record(size, seed);
  record[3] = 0x7f;
  record[4] = 0xff;
  return record;
}

// A live connection's selected socket gets one coalesced burst whose last
// datagram is a connectivity check made with the agent's credentials, as a
// browser's consent check can come after a run of DTLS records: the agent
// answers it. Where GRO is on and libnice reads the coalesced buffer whole,
// the check is lost.
TEST(GroLive, ConnectivityCheckAtTheTailOfABurstIsAnswered) {
  QB_REQUIRE_PRIVATE_NETWORK();
  using namespace quillbay::testing;
  Runtime runtime{4};
  runtime.start();
  Pair pair = negotiate_pair(runtime);
  ASSERT_TRUE(pair.answerer->channels.wait_for_count(1, network_wait));
  auto answerer_probe = ChannelProbe::attach(pair.answerer->channels.values().front());
  auto offerer_probe = ChannelProbe::attach(pair.offerer_channel);
  ASSERT_TRUE(answerer_probe->wait_open());
  ASSERT_TRUE(offerer_probe->wait_open());

  // The answerer's UDP host candidate (the selected pair's socket on
  // loopback) and both sides' credentials.
  sockaddr_storage target{};
  for (const auto& candidate : pair.answerer->candidates.values()) {
    if (auto line = candidate ? read_candidate(candidate->candidate) : failure("end");
        line && line->transport == "udp") {
      target = address(line->address.c_str(), line->port);
    }
  }
  ASSERT_EQ(target.ss_family, AF_INET);
  auto answerer = read_sdp(pair.answerer->connection->local_description()->sdp);
  auto offerer = read_sdp(pair.offerer->connection->local_description()->sdp);
  ASSERT_TRUE(answerer && offerer);

  // A check as the (controlling) offerer's agent would send it.
  StunAgent agent;
  stun_agent_init(
      &agent, STUN_ALL_KNOWN_ATTRIBUTES, STUN_COMPATIBILITY_RFC5389,
      static_cast<StunAgentUsageFlags>(STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS | STUN_AGENT_USAGE_USE_FINGERPRINT));
  StunMessage message;
  Bytes request(1200);
  const std::string username = answerer->ice_ufrag + ":" + offerer->ice_ufrag;
  const std::size_t size = stun_usage_ice_conncheck_create(
      &agent, &message, request.data(), request.size(), reinterpret_cast<const std::uint8_t*>(username.data()),
      username.size(), reinterpret_cast<const std::uint8_t*>(answerer->ice_pwd.data()), answerer->ice_pwd.size(), false,
      true, 0x6e0001ff, 0x0123456789abcdefULL, nullptr, STUN_USAGE_ICE_COMPATIBILITY_RFC5245);
  ASSERT_GT(size, 20u);
  request.resize(size);

  sockaddr_storage local = address("127.0.0.1", 0);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(sockaddr_in)), 0);
  send_gso(fd, target, {foreign_dtls(1200, 1), foreign_dtls(1200, 2), request}, 1200);

  // The agent also sends checks of its own to the new address: only the
  // answer to ours counts.
  bool answered = false;
  const auto deadline = std::chrono::steady_clock::now() + network_wait;
  while (!answered && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 1000) != 1) {
      continue;
    }
    Bytes reply(2048);
    const ssize_t got = recv(fd, reply.data(), reply.size(), 0);
    answered = got >= 20 && reply[0] == 0x01 && reply[1] == 0x01 &&
               std::equal(request.begin() + 8, request.begin() + 20, reply.begin() + 8);
  }
  close(fd);
  EXPECT_TRUE(answered) << "the connectivity check at the tail of the burst was not answered";

  // The bytes before it did the session no harm.
  ASSERT_TRUE(run_on(runtime, pair.offerer_channel->send_text("after the burst")).has_value());
  EXPECT_TRUE(answerer_probe->messages.wait_for_count(1, network_wait));
  close_pair(runtime, pair);
}

// The UDP socket of this process bound to `port` on IPv4, or -1.
int udp_socket_on_port(std::uint16_t port) {
  for (int fd = 0; fd < 4096; ++fd) {
    int type = 0;
    socklen_t type_size = sizeof type;
    sockaddr_storage bound{};
    socklen_t bound_size = sizeof bound;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_size) == 0 && type == SOCK_DGRAM &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_size) == 0 && bound.ss_family == AF_INET &&
        ntohs(reinterpret_cast<const sockaddr_in&>(bound).sin_port) == port) {
      return fd;
    }
  }
  return -1;
}

// The selected pair's socket of a live connection has GRO on exactly where
// the build links the override: the agent's reads of it came through the
// receiver. The exclude-libs link must leave it off.
TEST(GroLive, TheSelectedSocketHasGroOnExactlyWhereTheOverrideIsLinked) {
  QB_REQUIRE_PRIVATE_NETWORK();
  using namespace quillbay::testing;
  Runtime runtime{4};
  runtime.start();
  Pair pair = negotiate_pair(runtime);
  ASSERT_TRUE(pair.answerer->channels.wait_for_count(1, network_wait));
  auto answerer_probe = ChannelProbe::attach(pair.answerer->channels.values().front());
  ASSERT_TRUE(answerer_probe->wait_open());
  ASSERT_TRUE(run_on(runtime, pair.offerer_channel->send_text("over the selected pair")).has_value());
  ASSERT_TRUE(answerer_probe->messages.wait_for_count(1, network_wait));

  std::uint16_t port = 0;
  for (const auto& candidate : pair.answerer->candidates.values()) {
    if (auto line = candidate ? read_candidate(candidate->candidate) : failure("end");
        line && line->transport == "udp") {
      port = line->port;
    }
  }
  ASSERT_NE(port, 0) << "the answerer has no UDP host candidate";
  const int fd = udp_socket_on_port(port);
  ASSERT_GE(fd, 0);
  int on = -1;
  socklen_t size = sizeof on;
  ASSERT_EQ(getsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, &size), 0);
  EXPECT_EQ(on, gro_override_linked ? 1 : 0) << (gro_override_linked ? "normal link" : "exclude-libs link");
  close_pair(runtime, pair);
}

// Closed ports are reported from the agent's first read through the
// receiver on: the remote's goes to the sink after the read (and after the
// records read before it), another address's is dropped, and none of them
// fails the agent's read. Once detached, nothing is reported any more.
TEST_F(GroSocket, ReportsTheRemotesClosedPortAfterTheReadAndNeverFailsTheAgentsReadWithIt) {
  QB_REQUIRE_RECEIVER();
  EXPECT_FALSE(receiver->watching_port_errors());
  EXPECT_EQ(agent_read(), std::nullopt);
  ASSERT_TRUE(receiver->watching_port_errors());

  sockaddr_storage stranger_address{};
  g_object_unref(make_socket(stranger_address));  // its port is closed now
  report_closed_port(stranger_address);
  EXPECT_EQ(agent_read(), std::nullopt);
  run_deferred();
  EXPECT_TRUE(recorder.seen.empty());

  const Bytes request = stun_request(40, 5);
  send_one(request);
  send_one(dtls_record(100, 6));
  g_object_unref(sending);
  sending = nullptr;
  report_closed_port(sending_address);
  EXPECT_EQ(agent_read(), request);
  EXPECT_EQ(agent_read(), std::nullopt);
  EXPECT_TRUE(recorder.seen.empty()) << "the sink was called inside the agent's read";
  run_deferred();
  EXPECT_EQ(recorder.seen, (std::vector<std::string>{"record", "closed"}));

  report_closed_port(sending_address);
  receiver->detach();
  EXPECT_FALSE(receiver->watching_port_errors());
  EXPECT_EQ(agent_read(), std::nullopt);
  run_deferred();
  EXPECT_EQ(recorder.seen.size(), 2u);
}

}  // namespace
}  // namespace quillbay::webrtc_detail
