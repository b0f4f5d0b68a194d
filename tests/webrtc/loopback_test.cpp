/*
 * Drives two WebRTC peer connections in the same process against each other over loopback,
 * checking channels, messages, closing, descriptions, remote candidates and fingerprint failures.
 * The fixture starts a runtime, stores a negotiated offerer/answerer pair, and attaches
 * ChannelProbe objects that record each channel's events and messages. Some tests use the
 * fixture's pair; others build two connections by hand to drive each negotiation step and its
 * refusals. Asynchronous calls go through run_on, whose result the test thread then inspects, so
 * each step finishes before the next assertion. Successes show as has_value(), failures carry an
 * error string, and every wait is bounded by network_wait.
 */
#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/private_network.hpp"
#include "webrtc/support/peers.hpp"

namespace quillbay::testing {
namespace {

using namespace std::chrono_literals;

class Loopback : public ::testing::Test {
 protected:
  // The private-network requirement is checked first, then the runtime that every run_on call and
  // executor in these tests relies on is started.
  void SetUp() override {
    QB_REQUIRE_PRIVATE_NETWORK();
    runtime.start();
  }
  // Only a stored pair is closed here; tests that create connections by hand close them
  // themselves.
  void TearDown() override {
    if (pair.offerer) {
      testing::close_pair(runtime, pair);
    }
  }

  // Negotiates and waits until both channels are open.
  void open_pair() {
    // The answerer's channel arrives asynchronously, so the count must reach 1 before
    // values().front() is read. The probes are attached after both channels exist and rely on late
    // handlers still seeing the open event.
    pair = testing::negotiate_pair(runtime);
    ASSERT_TRUE(pair.answerer->channels.wait_for_count(1, network_wait)) << "the answerer got no channel";
    offerer_probe = probe(pair.offerer_channel);
    answerer_probe = probe(pair.answerer->channels.values().front());
    ASSERT_TRUE(offerer_probe->wait_open());
    ASSERT_TRUE(answerer_probe->wait_open());
  }

  // With the default empty action, the probe only records; a given action runs for each message as
  // it arrives.
  std::shared_ptr<ChannelProbe> probe(std::shared_ptr<DataChannel> channel, ChannelProbe::MessageAction action = {}) {
    return ChannelProbe::attach(std::move(channel), std::move(action));
  }

  // Declared before the pair and the probes, so by member destruction order it outlives both.
  Runtime runtime{4};
  testing::Pair pair;
  std::shared_ptr<ChannelProbe> offerer_probe;
  std::shared_ptr<ChannelProbe> answerer_probe;
};

TEST_F(Loopback, ChannelOpensOnBothSidesAndTheAnswerersArrivesOpen) {
  // The label given to the offerer's channel must come back on the answerer's side, and
  // channel_open_on_arrival must hold exactly one true: the channel was already open when it was
  // delivered.
  pair = testing::negotiate_pair(runtime, {}, {}, "any label");
  ASSERT_TRUE(pair.answerer->channels.wait_for_count(1, network_wait));
  auto arrived = pair.answerer->channels.values().front();
  EXPECT_EQ(arrived->label(), "any label");
  EXPECT_EQ(pair.answerer->channel_open_on_arrival.values(), std::vector<bool>{true});

  // Handlers installed after the open still see it, once.
  std::this_thread::sleep_for(100ms);
  // After the 100 ms pause both channels are already open, so each probe can see "open" only from
  // a replay at install time. The second pause lets any duplicate arrive before count("open") is
  // checked for exactly 1.
  auto answerer = probe(arrived);
  auto offerer = probe(pair.offerer_channel);
  EXPECT_TRUE(answerer->wait_open());
  EXPECT_TRUE(offerer->wait_open());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(answerer->count("open"), 1);
  EXPECT_EQ(offerer->count("open"), 1);
  EXPECT_TRUE(pair.offerer_channel->is_open());
  EXPECT_TRUE(arrived->is_open());

  for (auto* peer : {pair.offerer.get(), pair.answerer.get()}) {
    EXPECT_TRUE(peer->states.wait_for_value(RtcPeerConnectionState::connected, network_wait)) << peer->name;
    EXPECT_TRUE(peer->candidate_errors.values().empty()) << peer->name;
    for (const auto& candidate : peer->candidates.values()) {
      if (candidate) {
        EXPECT_TRUE(candidate->candidate.starts_with("candidate:")) << candidate->candidate;
        EXPECT_NE(candidate->candidate.find("127.0.0.1"), std::string::npos) << candidate->candidate;
        EXPECT_EQ(candidate->sdp_mline_index, 0);
        EXPECT_TRUE(candidate->sdp_mid.has_value());
      }
    }
  }
  EXPECT_EQ(pair.answerer->channels.size(), 1u);
  // The ICE state follows the agent: checking first, then connected.
  for (auto* peer : {pair.offerer.get(), pair.answerer.get()}) {
    auto states = peer->ice_states.values();
    ASSERT_FALSE(states.empty()) << peer->name;
    // Checking must be the first ICE state recorded; connected only has to appear somewhere after
    // it.
    EXPECT_EQ(states.front(), IceConnectionState::checking) << peer->name;
    EXPECT_NE(std::find(states.begin(), states.end(), IceConnectionState::connected), states.end()) << peer->name;
  }
}

// TCP sockets in LISTEN state in this test's network namespace.
std::size_t listening_tcp_sockets() {
  // Returns 0 if neither table can be read, because a stream that fails to open yields no lines.
  std::size_t listening = 0;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // Drops the column header line of the proc table.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      // Each row starts with slot, local address:port, remote address:port and state. The state is
      // hex, and 0A is the kernel's TCP_LISTEN.
      fields >> slot >> local >> remote >> state;
      listening += state == "0A" ? 1 : 0;
    }
  }
  return listening;
}

// Connections gather UDP candidates only, and nothing listens for TCP: an
// ICE-TCP port would take every connection that anyone who sees the
// candidates (the signaling server) opens and holds.
TEST_F(Loopback, ConnectionsOfferOnlyUdpAndListenOnNoTcpPort) {
  open_pair();
  for (auto* peer : {pair.offerer.get(), pair.answerer.get()}) {
    // Waiting for gathering to complete makes the candidate list final before it is checked.
    ASSERT_TRUE(peer->gathering.wait_for_value(IceGatheringState::complete, network_wait)) << peer->name;
    std::size_t udp = 0;
    for (const auto& candidate : peer->candidates.values()) {
      if (candidate) {
        std::istringstream fields(candidate->candidate);
        std::string foundation, component, transport;
        fields >> foundation >> component >> transport;
        // The transport field is compared in lower case, so "UDP" and "udp" both pass.
        std::ranges::transform(transport, transport.begin(), [](unsigned char c) { return std::tolower(c); });
        EXPECT_EQ(transport, "udp") << candidate->candidate;
        udp += transport == "udp" ? 1 : 0;
      }
    }
    EXPECT_GE(udp, 1u) << peer->name;
  }
  // This counts listening sockets across the whole namespace, so any TCP listener made by either
  // connection fails the test.
  EXPECT_EQ(listening_tcp_sockets(), 0u);
}

// Builds a text message whose bytes are the string's bytes, unchanged.
DataChannelMessage text(std::string value) { return {true, std::vector<std::uint8_t>(value.begin(), value.end())}; }

DataChannelMessage binary(std::size_t size, std::uint8_t seed) {
  DataChannelMessage message{false, std::vector<std::uint8_t>(size)};
  for (std::size_t i = 0; i < size; ++i) {
    // Byte i is (seed + 7·i) mod 256 through the cast. For seed 2 that gives 2, 9, 16, …, and 256
    // + 2 wraps back to 2 at i = 36 + … as needed, so each round's payload differs by its seed.
    message.data[i] = static_cast<std::uint8_t>(seed + i * 7);
  }
  return message;
}

boost::asio::awaitable<VoidResult> send(DataChannel& channel, const DataChannelMessage& message) {
  if (message.is_string) {
    // Text goes out through send_text as a string rebuilt from the bytes; binary goes out through
    // send_binary.
    co_return co_await channel.send_text(std::string(message.data.begin(), message.data.end()));
  }
  co_return co_await channel.send_binary(message.data);
}

std::vector<DataChannelMessage> mixed_messages(int rounds) {
  std::vector<DataChannelMessage> messages;
  for (int i = 0; i < rounds; ++i) {
    auto seed = static_cast<std::uint8_t>(i);
    // Each round adds four messages: text with a multi-byte suffix, 1–5 bytes of binary, 16 KiB of
    // binary, and 1000 + i 'x' characters. So 60 rounds give 240 messages and 30 rounds give 120.
    messages.push_back(text("message " + std::to_string(i) + " \xc3\xa9\xe2\x82\xac"));
    messages.push_back(binary(1 + i % 5, seed));
    messages.push_back(binary(16 * 1024, seed));
    messages.push_back(text(std::string(1000 + i, 'x')));
  }
  return messages;
}

bool same(const DataChannelMessage& a, const DataChannelMessage& b) {
  // Two messages are the same only when both their kind and their bytes match.
  return a.is_string == b.is_string && a.data == b.data;
}

// Text and binary messages, both ways, arrive unchanged and in order, and the
// handler runs for one message at a time even when it is slow. Messages that
// come before the handler is installed wait for it.
TEST_F(Loopback, MessagesArriveInOrderOneAtATimeBothWays) {
  pair = testing::negotiate_pair(runtime);
  ASSERT_TRUE(pair.answerer->channels.wait_for_count(1, network_wait));
  auto answerer_channel = pair.answerer->channels.values().front();
  auto slow = [this](const DataChannelMessage& message) -> boost::asio::awaitable<void> {
    // Only payloads whose size is a multiple of 3 wait 1 ms. For example, text of 1002 'x' (i = 2)
    // waits and 1001 does not. Overlapping handler runs would then show in max_handlers_running.
    if (message.data.size() % 3 == 0) {
      boost::asio::steady_timer timer(runtime.executor(), 1ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  };
  offerer_probe = probe(pair.offerer_channel, slow);
  ASSERT_TRUE(offerer_probe->wait_open());

  // The forward batch is sent before the answerer has any handler. The 200 ms pause lets it arrive
  // and be held, which tests that early messages wait for the handler.
  const auto forward = mixed_messages(60);
  const auto backward = mixed_messages(30);
  // The channel and the messages are taken by value, so the coroutine frame owns them for as long
  // as it runs. It returns the first send error, or an empty string once all were sent.
  auto send_all = [](std::shared_ptr<DataChannel> channel,
                     std::vector<DataChannelMessage> messages) -> boost::asio::awaitable<std::string> {
    for (const auto& message : messages) {
      if (auto sent = co_await send(*channel, message); !sent) {
        co_return sent.error();
      }
    }
    co_return "";
  };
  EXPECT_EQ(run_on(runtime, send_all(pair.offerer_channel, forward)), "");
  std::this_thread::sleep_for(200ms);
  // Installed from a task of the runtime, as handlers usually are.
  answerer_probe = run_on(runtime, [&]() -> boost::asio::awaitable<std::shared_ptr<ChannelProbe>> {
    co_return probe(answerer_channel, slow);
  }());
  EXPECT_EQ(run_on(runtime, send_all(answerer_channel, backward)), "");

  ASSERT_TRUE(answerer_probe->messages.wait_for_count(forward.size(), network_wait)) << answerer_probe->messages.size();
  ASSERT_TRUE(offerer_probe->messages.wait_for_count(backward.size(), network_wait)) << offerer_probe->messages.size();
  // Each side must receive exactly what the other sent, compared one index at a time. The first
  // differing index stops that side's check.
  for (auto [probe, sent] : {std::pair{answerer_probe, &forward}, std::pair{offerer_probe, &backward}}) {
    const auto got = probe->messages.values();
    ASSERT_EQ(got.size(), sent->size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      ASSERT_TRUE(same(got[i], (*sent)[i])) << "message " << i << " differs";
    }
    EXPECT_EQ(probe->max_handlers_running.load(), 1);
  }
  // Both ends (one the DTLS client, one the server) sealed with the own
  // record layer, not OpenSSL's.
  for (auto* peer : {pair.offerer.get(), pair.answerer.get()}) {
    // own_records_sealed() counts records sealed by the connection's own DTLS record layer; it
    // must be nonzero on both the client and the server end.
    EXPECT_GT(peer->connection->own_records_sealed(), 0u) << peer->name;
  }
}

// Closing the channel closes it on both sides, once each; later sends fail.
TEST_F(Loopback, ClosingTheChannelClosesBothEnds) {
  open_pair();
  const auto start = std::chrono::steady_clock::now();
  // Closing one end must close both within 2 seconds. Afterwards a send of either kind fails on
  // either side.
  EXPECT_TRUE(run_on(runtime, pair.offerer_channel->close()).has_value());
  EXPECT_TRUE(answerer_probe->wait_closed(network_wait));
  EXPECT_TRUE(offerer_probe->wait_closed(network_wait));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(pair.offerer_channel->is_open());
  EXPECT_FALSE(answerer_probe->channel->is_open());
  EXPECT_FALSE(run_on(runtime, pair.offerer_channel->send_text("late")).has_value());
  EXPECT_FALSE(run_on(runtime, answerer_probe->channel->send_binary(binary(8, 1).data)).has_value());

  // Closing the whole pair after the channel is already closed must not report a second close. The
  // pause gives any duplicate time to arrive before the counts are checked.
  testing::close_pair(runtime, pair);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(offerer_probe->count("close"), 1);
  EXPECT_EQ(answerer_probe->count("close"), 1);
}

// Closing a connection reports its open channel closed, promptly; the
// connection then refuses further work, and a second close succeeds.
TEST_F(Loopback, ClosingTheConnectionReportsTheChannelClosed) {
  open_pair();
  auto& offerer = *pair.offerer->connection;
  const auto start = std::chrono::steady_clock::now();
  // Closing the connection must return within 2 seconds and close the channel on both sides. A
  // second close() on the same connection must still succeed.
  EXPECT_TRUE(run_on(runtime, offerer.close()).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(offerer_probe->wait_closed(network_wait));
  EXPECT_TRUE(answerer_probe->wait_closed(network_wait));
  EXPECT_TRUE(run_on(runtime, offerer.close()).has_value());

  // Reading after the close is still safe.
  (void)offerer.local_description();
  (void)offerer.has_remote_description();
  // After the close, creating an offer, creating a data channel and adding a candidate must each
  // fail.
  EXPECT_FALSE(run_on(runtime, offerer.create_offer()).has_value());
  EXPECT_FALSE(run_on(runtime, offerer.create_data_channel("late")).has_value());
  EXPECT_FALSE(
      run_on(runtime, offerer.add_ice_candidate({"candidate:1 1 UDP 1 127.0.0.1 9 typ host", {}, 0, {}})).has_value());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(offerer_probe->count("close"), 1);
}

// Descriptions read back as set; the stack's refusals come back as failures.
TEST_F(Loopback, DescriptionsAndTheirFailures) {
  // Two bare connections with no probes, so every description step is driven and checked by hand.
  auto a = create_peer_connection(runtime.executor(), {});
  auto b = create_peer_connection(runtime.executor(), {});
  ASSERT_TRUE(a && b);
  auto& offerer = **a;
  auto& answerer = **b;
  EXPECT_FALSE(offerer.local_description().has_value());
  EXPECT_FALSE(answerer.has_remote_description());

  // The data channel is created before the offer, which is what puts the m=application line in the
  // SDP.
  ASSERT_TRUE(run_on(runtime, offerer.create_data_channel("quill-bay")).has_value());
  auto offer = run_on(runtime, offerer.create_offer());
  ASSERT_TRUE(offer.has_value()) << offer.error();
  EXPECT_EQ(offer->type, SdpType::offer);
  EXPECT_NE(offer->sdp.find("m=application"), std::string::npos);
  ASSERT_TRUE(run_on(runtime, offerer.set_local_description(*offer)).has_value());
  auto local = offerer.local_description();
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->type, SdpType::offer);
  EXPECT_NE(local->sdp.find("m=application"), std::string::npos);

  // An answer is refused by a connection that has no remote offer.
  auto early_answer = run_on(runtime, answerer.create_answer());
  // This fails because the answerer has no remote offer yet.
  EXPECT_FALSE(early_answer.has_value());

  // The offer's text must parse back into a description that the answerer accepts as its remote
  // offer.
  auto parsed = parse_session_description(SdpType::offer, offer->sdp);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  ASSERT_TRUE(run_on(runtime, answerer.set_remote_description(*parsed)).has_value());
  EXPECT_TRUE(answerer.has_remote_description());
  EXPECT_EQ(answerer.remote_description()->type, SdpType::offer);
  auto answer = run_on(runtime, answerer.create_answer());
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->type, SdpType::answer);

  // The answer set on the answering side itself, as a remote answer, is refused.
  auto wrong = run_on(runtime, answerer.set_remote_description(*answer));
  EXPECT_FALSE(wrong.has_value());

  // The empty string, a plain word and a bare version line must each be refused, both by the
  // parser and by set_remote_description. The refusals must leave the offerer with no remote
  // description.
  for (const char* garbage : {"", "hello", "v=0\r\n"}) {
    EXPECT_FALSE(parse_session_description(SdpType::answer, garbage).has_value()) << garbage;
    EXPECT_FALSE(run_on(runtime, offerer.set_remote_description({SdpType::answer, garbage})).has_value()) << garbage;
  }
  EXPECT_FALSE(offerer.has_remote_description());
  EXPECT_TRUE(run_on(runtime, offerer.close()).has_value());
  EXPECT_TRUE(run_on(runtime, answerer.close()).has_value());
}

// Remote candidates need a remote description, a media line and a
// candidate line; sdpMid alone names the media line.
TEST_F(Loopback, RemoteCandidateChecks) {
  auto a = create_peer_connection(runtime.executor(), {});
  auto b = create_peer_connection(runtime.executor(), {});
  ASSERT_TRUE(a && b);
  auto& offerer = **a;
  auto& answerer = **b;
  const std::string line = "candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host";
  // A candidate sent before any remote description is refused.
  EXPECT_FALSE(run_on(runtime, answerer.add_ice_candidate({line, "0", 0, {}})).has_value());

  ASSERT_TRUE(run_on(runtime, offerer.create_data_channel("quill-bay")).has_value());
  auto offer = run_on(runtime, offerer.create_offer());
  ASSERT_TRUE(offer.has_value());
  ASSERT_TRUE(run_on(runtime, answerer.set_remote_description(*offer)).has_value());
  auto remote = answerer.remote_description();
  ASSERT_TRUE(remote.has_value());
  const auto mid_at = remote->sdp.find("a=mid:");
  ASSERT_NE(mid_at, std::string::npos);
  // Takes the text between "a=mid:" (6 characters) and the end of its line. For "a=mid:0\r\n"
  // found at p, the mid starts at p + 6 and the '\r' is at p + 7, so the length is 1 and the mid
  // is "0".
  const std::string mid = remote->sdp.substr(mid_at + 6, remote->sdp.find_first_of("\r\n", mid_at) - mid_at - 6);

  struct Case {
    const char* what;
    IceCandidate candidate;
    bool accepted;
  };
  // Each case gives the candidate line, mid, m-line index and username fragment, then whether it
  // must be accepted. An empty line with a mid stands for end of candidates and is accepted.
  const std::vector<Case> cases = {
      {"index", {line, {}, 0, {}}, true},
      {"as other devices send it", {line, "", 0, {}}, true},
      {"mid only", {line, mid, {}, {}}, true},
      {"a= prefix", {"a=" + line, {}, 0, "someufrag"}, true},
      {"end of candidates", {"", mid, 0, {}}, true},
      {"no mid and no index", {line, {}, {}, {}}, false},
      {"unknown mid", {line, "no-such-mid", {}, {}}, false},
      {"index out of range", {line, {}, 3, {}}, false},
      {"not a candidate line", {"hello world", {}, 0, {}}, false},
      {"too few fields", {"candidate:1 1 UDP 2015363327 127.0.0.1", {}, 0, {}}, false},
  };
  for (const auto& c : cases) {
    auto added = run_on(runtime, answerer.add_ice_candidate(c.candidate));
    // Every refusal must also carry a nonempty error message.
    EXPECT_EQ(added.has_value(), c.accepted) << c.what << (added ? "" : ": " + added.error());
    if (!added) {
      EXPECT_FALSE(added.error().empty()) << c.what;
    }
  }
  EXPECT_TRUE(run_on(runtime, offerer.close()).has_value());
  EXPECT_TRUE(run_on(runtime, answerer.close()).has_value());
}

// Candidates relayed in the form the signaling carries them (an empty
// sdpMid, index 0, no username fragment) are used as they are.
TEST_F(Loopback, CandidatesInTheSignalingFormConnect) {
  // Each relayed candidate keeps only its line, with an empty mid, index 0 and no username
  // fragment; the channel must still open with no candidate errors.
  pair = testing::negotiate_pair(runtime, {}, {}, "quill-bay", [](IceCandidate candidate) {
    return IceCandidate{std::move(candidate.candidate), std::string(), 0, std::nullopt};
  });
  ASSERT_TRUE(pair.answerer->channels.wait_for_count(1, network_wait));
  EXPECT_TRUE(probe(pair.offerer_channel)->wait_open());
  for (auto* peer : {pair.offerer.get(), pair.answerer.get()}) {
    EXPECT_TRUE(peer->candidate_errors.values().empty()) << peer->name;
  }
}

// A remote description whose fingerprint is not the peer's certificate's
// gives no connection, whichever side holds it: the DTLS handshake fails on
// both sides and no channel opens. The side that holds it says why; the
// other side gives the cause it saw (the peer's alert).
TEST_F(Loopback, WrongFingerprintGivesNoConnection) {
  auto tamper = [](SessionDescription description) {
    // "a=fingerprint:sha-256 " is 22 characters long, so at + 22 is the first digit of the
    // fingerprint. 'A' becomes 'B' and anything else becomes 'A', so the digit always changes.
    const auto at = description.sdp.find("a=fingerprint:sha-256 ");
    EXPECT_NE(at, std::string::npos);
    char& digit = description.sdp[at + 22];
    digit = digit == 'A' ? 'B' : 'A';
    return description;
  };
  // The first pass tampers the offer that the answerer receives; the second tampers the answer
  // that the offerer receives.
  for (const bool wrong_in_offer : {true, false}) {
    SCOPED_TRACE(wrong_in_offer ? "the answerer holds a wrong fingerprint" : "the offerer holds a wrong fingerprint");
    auto a = create_peer_connection(runtime.executor(), {});
    auto b = create_peer_connection(runtime.executor(), {});
    ASSERT_TRUE(a && b);
    auto offerer = testing::PeerProbe::attach("offerer", *a);
    auto answerer = testing::PeerProbe::attach("answerer", *b);
    // Candidates go straight from each connection to the other, with no signaling in between.
    offerer->forward_candidates_to(*b);
    answerer->forward_candidates_to(*a);
    std::shared_ptr<DataChannel> channel;
    // Runs the negotiation by hand and returns the name of the first step that failed, or an empty
    // string when all steps succeeded.
    auto steps = [&]() -> boost::asio::awaitable<std::string> {
      auto made = co_await (*a)->create_data_channel("quill-bay");
      auto offer = co_await (*a)->create_offer();
      if (!made || !offer || !co_await (*a)->set_local_description(*offer)) {
        co_return "offer";
      }
      channel = *made;
      const SessionDescription offer_given = wrong_in_offer ? tamper(*offer) : *offer;
      if (!co_await (*b)->set_remote_description(offer_given)) {
        co_return "remote offer";
      }
      co_await offerer->remote_ready();
      auto answer = co_await (*b)->create_answer();
      if (!answer || !co_await (*b)->set_local_description(*answer)) {
        co_return "answer";
      }
      const SessionDescription answer_given = wrong_in_offer ? *answer : tamper(*answer);
      if (!co_await (*a)->set_remote_description(answer_given)) {
        co_return "remote answer";
      }
      co_await answerer->remote_ready();
      co_return "";
    };
    // Negotiation itself must succeed, because the fingerprint only matters once the DTLS
    // handshake checks the certificate.
    ASSERT_EQ(run_on(runtime, steps()), "");
    auto opened = probe(channel);
    EXPECT_TRUE(offerer->states.wait_for_value(RtcPeerConnectionState::failed, network_wait));
    EXPECT_TRUE(answerer->states.wait_for_value(RtcPeerConnectionState::failed, network_wait));
    // With a 0 ms wait, these only check what was already recorded: neither side may ever have
    // reached connected.
    EXPECT_FALSE(offerer->states.wait_for_value(RtcPeerConnectionState::connected, 0ms));
    EXPECT_FALSE(answerer->states.wait_for_value(RtcPeerConnectionState::connected, 0ms));
    EXPECT_EQ(answerer->channels.size(), 0u);
    EXPECT_FALSE(opened->wait_open(0ms));
    // The holder is the side that was given the tampered description: the answerer when the offer
    // was tampered, the offerer otherwise.
    const auto& holder = wrong_in_offer ? *b : *a;
    const auto& other = wrong_in_offer ? *a : *b;
    EXPECT_NE(holder->failure_cause().find("the peer's certificate does not match its fingerprint"), std::string::npos)
        << holder->failure_cause();
    EXPECT_NE(other->failure_cause(), "");
    // A send on a channel that never opened must fail.
    EXPECT_FALSE(run_on(runtime, channel->send_text("no")).has_value());
    EXPECT_TRUE(run_on(runtime, (*a)->close()).has_value());
    EXPECT_TRUE(run_on(runtime, (*b)->close()).has_value());
  }
}

}  // namespace
}  // namespace quillbay::testing
