// A DTLS session against a peer on plain OpenSSL, joined in memory, with
// datagrams that anyone able to send from the peer's address could send.
#include "webrtc/dtls/dtls.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "webrtc/support/dtls_peer.hpp"
#include "webrtc/support/on_network.hpp"
#include "webrtc/thread/network_thread.hpp"

namespace quillbay::webrtc_detail {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A record as a third party makes it: epoch 1, a sequence number far ahead
// of the window, a body of `length` bytes of nothing.
Bytes forged_record(std::uint8_t type, std::size_t length, std::uint16_t epoch = 1) {
  Bytes record = {
      type, 0xfe, 0xfd, static_cast<std::uint8_t>(epoch >> 8),  static_cast<std::uint8_t>(epoch), 0x00, 0x10, 0x00,
      0x00, 0x00, 0x00, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  for (std::size_t i = 0; i < length; ++i) {
    record.push_back(static_cast<std::uint8_t>(i * 37 + 1));
  }
  return record;
}

Bytes cut(Bytes bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

Bytes concatenated(Bytes first, const Bytes& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

using testing::on_network;

using testing::OpenSslPeer;
using Recorder = testing::DtlsRecorder;
using Joined = testing::JoinedDtls;

struct Forgery {
  const char* name;
  const char* suite;
  Bytes datagram;
};

constexpr const char* aes128_gcm = "ECDHE-ECDSA-AES128-GCM-SHA256";
constexpr const char* aes256_gcm = "ECDHE-ECDSA-AES256-GCM-SHA384";
constexpr const char* chacha = "ECDHE-ECDSA-CHACHA20-POLY1305";
constexpr const char* aes128_cbc = "ECDHE-ECDSA-AES128-SHA";
constexpr const char* aes256_cbc = "ECDHE-ECDSA-AES256-SHA";

void PrintTo(const Forgery& forgery, std::ostream* out) { *out << forgery.name; }

class ForgedDatagram : public ::testing::TestWithParam<Forgery> {};

// In the middle of a stream both ways, a forged datagram arrives as if from
// the peer: it is dropped, the session goes on, and the peer hears no alert.
TEST_P(ForgedDatagram, IsDroppedAndTheSessionGoesOn) {
  const Forgery& forgery = GetParam();
  Joined joined(forgery.suite);
  joined.exchange();
  ASSERT_TRUE(joined.with(
      [](DtlsSession& session, OpenSslPeer& peer, Recorder&) { return session.connected() && peer.connected(); }));
  ASSERT_EQ(joined.with([](DtlsSession&, OpenSslPeer& peer, Recorder&) { return peer.suite(); }), forgery.suite);

  joined.with([](DtlsSession&, OpenSslPeer& peer, Recorder&) { peer.write("one"); });
  joined.exchange();
  joined.with([](DtlsSession&, OpenSslPeer& peer, Recorder&) { peer.write("two"); });
  joined.exchange(forgery.datagram);
  joined.with([](DtlsSession& session, OpenSslPeer& peer, Recorder&) {
    peer.write("three");
    const std::string reply = "back";
    return session.send(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size());
  });
  joined.exchange();

  joined.with([](DtlsSession& session, OpenSslPeer& peer, Recorder& owner) {
    EXPECT_TRUE(session.connected());
    EXPECT_EQ(owner.failure, "");
    EXPECT_FALSE(owner.closed);
    EXPECT_EQ(owner.received, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(peer.read(), std::vector<std::string>{"back"}) << "the peer was told of the forged datagram";
  });
}

INSTANTIATE_TEST_SUITE_P(Records, ForgedDatagram,
                         ::testing::Values(Forgery{"GcmDataOfOneByte", aes128_gcm, forged_record(23, 1)},
                                           Forgery{"GcmDataShortOfNonceAndTag", aes128_gcm, forged_record(23, 23)},
                                           Forgery{"GcmAlertShortOfNonceAndTag", aes256_gcm, forged_record(21, 10)},
                                           Forgery{"GcmHandshakeShortOfNonceAndTag", aes256_gcm, forged_record(22, 16)},
                                           Forgery{"GcmEmptyRecord", aes128_gcm, forged_record(23, 0)},
                                           Forgery{"GcmWholeSizeBadTag", aes128_gcm, forged_record(23, 40)},
                                           Forgery{"GcmShortRecordAfterAValidLookingOne", aes128_gcm,
                                                   concatenated(forged_record(23, 40), forged_record(23, 5))},
                                           Forgery{"ChachaShortOfTag", chacha, forged_record(23, 15)},
                                           Forgery{"CbcShortOfIvAndMac", aes128_cbc, forged_record(23, 20)},
                                           Forgery{"CbcNotWholeBlocks", aes128_cbc, forged_record(23, 50)},
                                           Forgery{"CbcWholeBlocksBadMac", aes128_cbc, forged_record(23, 48)},
                                           Forgery{"CbcLongBadMac", aes256_cbc, forged_record(23, 1024)},
                                           Forgery{"HeaderCutShort", aes128_gcm, cut(forged_record(23, 30), 7)},
                                           Forgery{"BodyCutShort", aes128_gcm, cut(forged_record(23, 30), 20)},
                                           Forgery{"TrailingBytesShortOfAHeader", aes128_gcm,
                                                   concatenated(forged_record(23, 30), Bytes{23, 0xfe, 0xfd})},
                                           Forgery{"LaterEpoch", aes128_gcm, forged_record(23, 5, 2)}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A short record of the next epoch during the handshake is kept by OpenSSL
// for when that epoch begins; it must not end the session then.
TEST(ForgedDatagramInHandshake, DoesNotEndTheSessionOnceConnected) {
  Joined joined(aes128_gcm);
  joined.with([](DtlsSession& session, OpenSslPeer& peer, Recorder& owner) {
    peer.handshake();  // ClientHello
    const Bytes hello = peer.output();
    session.receive(hello.data(), hello.size());
    const Bytes forged = forged_record(22, 12);
    session.receive(forged.data(), forged.size());
    for (const Bytes& record : owner.to_peer) {
      peer.take(record);
    }
    owner.to_peer.clear();
  });
  joined.exchange();
  joined.with([](DtlsSession&, OpenSslPeer& peer, Recorder&) { peer.write("after"); });
  joined.exchange();
  joined.with([](DtlsSession& session, OpenSslPeer&, Recorder& owner) {
    EXPECT_TRUE(session.connected());
    EXPECT_EQ(owner.failure, "");
    EXPECT_EQ(owner.received, std::vector<std::string>{"after"});
  });
}

// More forged application data during the handshake than the own record
// layer keeps copies of: none of it opens, nothing of it reached OpenSSL's
// reader, and the own layer takes over as it would without it.
TEST(ForgedDatagramInHandshake, AFloodLeavesTheOwnRecordLayerInCharge) {
  Joined joined(aes128_gcm);
  joined.with([](DtlsSession& session, OpenSslPeer& peer, Recorder& owner) {
    peer.handshake();
    const Bytes hello = peer.output();
    session.receive(hello.data(), hello.size());
    for (int i = 0; i < 200; ++i) {
      const Bytes forged = forged_record(23, 40);
      session.receive(forged.data(), forged.size());
    }
    for (const Bytes& record : owner.to_peer) {
      peer.take(record);
    }
    owner.to_peer.clear();
  });
  joined.exchange();
  joined.with([](DtlsSession&, OpenSslPeer& peer, Recorder&) { peer.write("after"); });
  joined.exchange();
  joined.with([](DtlsSession& session, OpenSslPeer& peer, Recorder& owner) {
    EXPECT_TRUE(session.connected());
    EXPECT_EQ(owner.failure, "");
    EXPECT_EQ(owner.received, std::vector<std::string>{"after"});
    const std::string reply = "back";
    EXPECT_TRUE(session.send(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()));
    EXPECT_TRUE(session.seals_records());
    for (const Bytes& record : owner.to_peer) {
      peer.take(record);
    }
    EXPECT_EQ(peer.read(), std::vector<std::string>{"back"});
  });
}

// Forged records fill the copies before the peer's own first data arrives
// with its Finished: OpenSSL reads that record, which no copy marks seen
// here, so OpenSSL keeps the session; the data arrives once, and a replay
// of it is refused.
TEST(ForgedDatagramInHandshake, PeerDataBeyondTheCopiesLeavesTheSessionToOpenSsl) {
  Joined joined(aes128_gcm, true);
  Bytes last_flight;
  joined.with([&](DtlsSession& session, OpenSslPeer& peer, Recorder& owner) {
    // ClientHello, the server's flight, our key exchange and Finished.
    for (int round = 0; round < 2; ++round) {
      for (const Bytes& record : owner.to_peer) {
        peer.take(record);
      }
      owner.to_peer.clear();
      peer.handshake();
      if (round == 1) {
        ASSERT_TRUE(peer.connected());
        peer.write("one");
        last_flight = peer.output();
        break;
      }
      const Bytes flight = peer.output();
      session.receive(flight.data(), flight.size());
    }
    for (int i = 0; i < 64; ++i) {
      const Bytes forged = forged_record(23, 40);
      session.receive(forged.data(), forged.size());
    }
    session.receive(last_flight.data(), last_flight.size());
    EXPECT_TRUE(session.connected());
    session.receive(last_flight.data(), last_flight.size());
  });
  joined.with([](DtlsSession&, OpenSslPeer& peer, Recorder&) { peer.write("two"); });
  joined.exchange();
  joined.with([](DtlsSession& session, OpenSslPeer& peer, Recorder& owner) {
    EXPECT_EQ(owner.failure, "");
    EXPECT_EQ(owner.received, (std::vector<std::string>{"one", "two"}));
    const std::string reply = "back";
    EXPECT_TRUE(session.send(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()));
    EXPECT_FALSE(session.seals_records());
    for (const Bytes& record : owner.to_peer) {
      peer.take(record);
    }
    EXPECT_EQ(peer.read(), std::vector<std::string>{"back"});
  });
}

// What the peer really sends ends the session: close_notify closes it, a
// fatal alert (here the one OpenSSL sends when a forged record reaches it
// unfiltered) fails it.
TEST(PeerEndsDtls, CloseNotifyClosesAndAFatalAlertFails) {
  {
    Joined joined(aes128_gcm);
    joined.exchange();
    joined.with([](DtlsSession&, OpenSslPeer& peer, Recorder&) { peer.shutdown(); });
    joined.exchange();
    joined.with([](DtlsSession& session, OpenSslPeer&, Recorder& owner) {
      EXPECT_TRUE(owner.closed);
      EXPECT_EQ(owner.failure, "");
      EXPECT_FALSE(session.connected());
    });
  }
  {
    Joined joined(aes128_gcm);
    joined.exchange();
    joined.with([](DtlsSession&, OpenSslPeer& peer, Recorder&) {
      peer.take(forged_record(23, 5));
      return peer.read();
    });
    joined.exchange();
    joined.with([](DtlsSession& session, OpenSslPeer&, Recorder& owner) {
      EXPECT_FALSE(owner.closed);
      EXPECT_THAT(owner.failure, ::testing::StartsWith("the peer ended the DTLS session: "));
      EXPECT_THAT(owner.failure, ::testing::HasSubstr("alert internal error"));
      EXPECT_FALSE(session.connected());
    });
  }
}

// Once the peer's first application data has been read, an AES-GCM session
// seals and opens application data itself; the peer, on OpenSSL's own
// record layer, must read what it seals, and its records must open here,
// once each. Other suites stay with OpenSSL.
class OwnRecords : public ::testing::TestWithParam<const char*> {};

std::uint64_t big_endian(const Bytes& bytes, std::size_t at, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = at; i < at + size; ++i) {
    value = value << 8 | bytes[i];
  }
  return value;
}

std::uint64_t sequence_of(const Bytes& record) { return big_endian(record, 5, 6); }

// The explicit nonces of the epoch-1 records in `datagrams`.
std::vector<std::uint64_t> explicit_nonces(const std::vector<Bytes>& datagrams) {
  std::vector<std::uint64_t> nonces;
  for (const Bytes& datagram : datagrams) {
    for (std::size_t at = 0; at + 13 <= datagram.size(); at += 13 + big_endian(datagram, at + 11, 2)) {
      if (big_endian(datagram, at + 3, 2) == 1) {
        nonces.push_back(big_endian(datagram, at + 13, 8));
      }
    }
  }
  return nonces;
}

TEST_P(OwnRecords, SealedAndOpenedRecordsAreWhatTheOpenSslPeerReadsAndWrites) {
  const bool gcm = GetParam() != std::string(chacha);
  Joined joined(GetParam());
  joined.exchange();
  const std::string reply = "back";
  auto send = [&](DtlsSession& session) {
    return session.send(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size());
  };
  joined.with([&](DtlsSession& session, OpenSslPeer& peer, Recorder&) {
    EXPECT_FALSE(session.seals_records()) << "nothing has come from the peer yet";
    EXPECT_TRUE(send(session));
    peer.write("one");
  });
  joined.exchange();
  Bytes genuine;
  joined.with([&](DtlsSession& session, OpenSslPeer& peer, Recorder& owner) {
    EXPECT_EQ(session.seals_records(), gcm);
    EXPECT_EQ(peer.read(), std::vector<std::string>{"back"});
    peer.write("two");
    genuine = peer.output();
    session.receive(genuine.data(), genuine.size());
    // Seen before: dropped. Altered: dropped.
    session.receive(genuine.data(), genuine.size());
    Bytes altered = genuine;
    altered[altered.size() - 20] ^= 1;
    session.receive(altered.data(), altered.size());
    owner.to_peer.clear();
    const auto openssl_nonces = explicit_nonces(owner.sent);
    ASSERT_GE(openssl_nonces.size(), 2u) << "Finished and the first reply";
    EXPECT_TRUE(send(session));
    EXPECT_TRUE(send(session));
    ASSERT_EQ(owner.to_peer.size(), 2u);
    if (gcm) {
      // Sequence numbers far above what OpenSSL used in the epoch, one after
      // the other; explicit nonces far above OpenSSL's latest, which counts
      // up from a random start, and none of its own.
      EXPECT_GT(sequence_of(owner.to_peer[0]), std::uint64_t{1} << 32);
      EXPECT_EQ(sequence_of(owner.to_peer[1]), sequence_of(owner.to_peer[0]) + 1);
      const auto sealed_nonces = explicit_nonces(owner.to_peer);
      ASSERT_EQ(sealed_nonces.size(), 2u);
      EXPECT_EQ(sealed_nonces[0], openssl_nonces.back() + (std::uint64_t{1} << 32));
      EXPECT_EQ(sealed_nonces[1], sealed_nonces[0] + 1);
      for (const std::uint64_t nonce : openssl_nonces) {
        EXPECT_NE(nonce, sealed_nonces[0]);
        EXPECT_NE(nonce, sealed_nonces[1]);
      }
    }
    for (const Bytes& record : owner.to_peer) {
      peer.take(record);
    }
    owner.to_peer.clear();
    EXPECT_EQ(peer.read(), (std::vector<std::string>{"back", "back"}));
    EXPECT_EQ(owner.received, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(owner.failure, "");

    // Our close_notify is one the peer takes.
    session.close();
    for (const Bytes& record : owner.to_peer) {
      peer.take(record);
    }
    peer.read();
    EXPECT_TRUE(peer.heard_close());
  });
}

INSTANTIATE_TEST_SUITE_P(Suites, OwnRecords, ::testing::Values(aes128_gcm, aes256_gcm, chacha),
                         [](const auto& param_info) {
                           std::string name = param_info.param;
                           std::erase(name, '-');
                           return name;
                         });

// The peer's close_notify and a fatal alert of its own end a session that
// seals its own records, as they end one on OpenSSL's.
TEST(OwnRecordsEnd, ThePeersCloseNotifyClosesTheSession) {
  Joined joined(aes128_gcm);
  joined.exchange();
  joined.with([](DtlsSession&, OpenSslPeer& peer, Recorder&) { peer.write("one"); });
  joined.exchange();
  joined.with([](DtlsSession& session, OpenSslPeer& peer, Recorder&) {
    EXPECT_TRUE(session.seals_records());
    peer.shutdown();
  });
  joined.exchange();
  joined.with([](DtlsSession& session, OpenSslPeer&, Recorder& owner) {
    EXPECT_TRUE(owner.closed);
    EXPECT_EQ(owner.failure, "");
    EXPECT_FALSE(session.connected());
  });
}

// The edges of the own record layer. The peer writes "one" as soon as its
// handshake is over (as the DTLS server, in the datagram with its Finished,
// so that OpenSSL reads it before the own layer takes over), then "two"; our
// session answers "back". Each edge must leave the data intact, once each,
// and say whether the own layer seals. A new handshake (epoch 2) is
// OpenSSL's to refuse: the peer that asked for it ends the session.
enum class Edge { none, replay_everything, spoiled_keys, renegotiation };

struct RecordEdge {
  const char* name;
  bool we_are_client;
  Edge edge;
  bool seals;
  std::string failure;  // what the session's failure names, if it fails
};

void PrintTo(const RecordEdge& edge, std::ostream* out) { *out << edge.name; }

class OwnRecordEdges : public ::testing::TestWithParam<RecordEdge> {};

TEST_P(OwnRecordEdges, DataArrivesOnceAndIntact) {
  const RecordEdge& row = GetParam();
  Joined joined(aes128_gcm, row.we_are_client);
  if (row.edge == Edge::spoiled_keys) {
    joined.with([](DtlsSession& session, OpenSslPeer&, Recorder&) { session.spoil_own_keys_for_testing(); });
  }
  joined.exchange({}, "one");
  ASSERT_TRUE(joined.with(
      [](DtlsSession& session, OpenSslPeer& peer, Recorder&) { return session.connected() && peer.connected(); }));
  if (row.edge == Edge::replay_everything) {
    const std::vector<Bytes> seen = joined.to_session();
    joined.with([&](DtlsSession& session, OpenSslPeer&, Recorder&) {
      for (const Bytes& datagram : seen) {
        session.receive(datagram.data(), datagram.size());
      }
    });
  }
  if (row.edge == Edge::renegotiation) {
    joined.with([](DtlsSession&, OpenSslPeer& peer, Recorder&) { peer.renegotiate(); });
    joined.exchange();
    joined.with([](DtlsSession&, OpenSslPeer& peer, Recorder&) { peer.read(); });  // takes our refusal
    joined.exchange();
  }
  joined.with([](DtlsSession&, OpenSslPeer& peer, Recorder&) { peer.write("two"); });
  joined.exchange();
  const bool sent = joined.with([](DtlsSession& session, OpenSslPeer&, Recorder& owner) {
    const std::string reply = "back";
    owner.to_peer.clear();
    return session.send(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size());
  });
  joined.exchange();

  joined.with([&](DtlsSession& session, OpenSslPeer& peer, Recorder& owner) {
    if (!row.failure.empty()) {
      EXPECT_THAT(owner.failure, ::testing::StartsWith("the peer ended the DTLS session: "));
      EXPECT_THAT(owner.failure, ::testing::HasSubstr(row.failure));
      EXPECT_EQ(owner.received, std::vector<std::string>{"one"});
      EXPECT_FALSE(session.connected());
      return;
    }
    EXPECT_EQ(owner.failure, "");
    EXPECT_TRUE(session.connected());
    EXPECT_EQ(owner.received, (std::vector<std::string>{"one", "two"}));
    EXPECT_TRUE(sent);
    EXPECT_EQ(peer.read(), std::vector<std::string>{"back"});
    EXPECT_EQ(session.seals_records(), row.seals);
    EXPECT_EQ(session.own_records_sealed(), row.seals ? 1u : 0u);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Records, OwnRecordEdges,
    ::testing::Values(RecordEdge{"WeAreServer", false, Edge::none, true, ""},
                      RecordEdge{"WeAreClient", true, Edge::none, true, ""},
                      RecordEdge{"ReplayOfWhatOpenSslReadAsClient", true, Edge::replay_everything, true, ""},
                      RecordEdge{"ReplayOfEverythingAsServer", false, Edge::replay_everything, true, ""},
                      RecordEdge{"KeysDifferAsServer", false, Edge::spoiled_keys, false, ""},
                      RecordEdge{"KeysDifferAsClient", true, Edge::spoiled_keys, false, ""},
                      RecordEdge{"PeerAsksForEpoch2AsServer", false, Edge::renegotiation, false, "no renegotiation"},
                      RecordEdge{"PeerAsksForEpoch2AsClient", true, Edge::renegotiation, false, "handshake failure"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A flight of ours that the path loses goes again after the session's
// first timeout (not OpenSSL's 1 s), the next after twice that, and the
// handshake ends once it gets through; as client (our first flight) and as
// server (our answer to the peer's).
class LostFlight : public ::testing::TestWithParam<bool> {};

TEST_P(LostFlight, GoesAgainAfterTheFirstTimeoutAndTheHandshakeEnds) {
  const bool we_are_client = GetParam();
  constexpr std::chrono::milliseconds first_timeout{40};
  OpenSslPeer peer(aes128_gcm, !we_are_client);
  Recorder owner;
  std::unique_ptr<DtlsSession> session;
  const std::size_t sent_before_loss = on_network([&] {
    session = std::make_unique<DtlsSession>(owner, **dtls_identity(), we_are_client, std::vector{peer.fingerprint},
                                            first_timeout);
    session->start();
    if (!we_are_client) {
      peer.handshake();
      const Bytes hello = peer.output();
      session->receive(hello.data(), hello.size());
    }
    EXPECT_FALSE(owner.to_peer.empty());
    const auto due = session->retransmission_due_in();
    EXPECT_TRUE(due && *due > std::chrono::microseconds(0) && *due <= first_timeout);
    owner.to_peer.clear();  // lost on the way
    return owner.sent.size();
  });
  ASSERT_TRUE(testing::eventually_on_network([&] { return owner.sent.size() > sent_before_loss; }));
  on_network([&] {
    const auto due = session->retransmission_due_in();
    EXPECT_TRUE(due && *due <= 2 * first_timeout);
    for (int round = 0; round < 20 && !(session->connected() && peer.connected()); ++round) {
      auto to_peer = std::move(owner.to_peer);
      owner.to_peer.clear();
      for (const Bytes& record : to_peer) {
        peer.take(record);
      }
      peer.handshake();
      const Bytes datagram = peer.output();
      if (!datagram.empty()) {
        session->receive(datagram.data(), datagram.size());
      }
    }
    EXPECT_TRUE(session->connected());
    EXPECT_TRUE(peer.connected());
    EXPECT_EQ(owner.failure, "");
    session.reset();
  });
}

INSTANTIATE_TEST_SUITE_P(Roles, LostFlight, ::testing::Values(true, false), [](const auto& instance) {
  return std::string(instance.param ? "OursAsClient" : "OursAsServer");
});

}  // namespace
}  // namespace quillbay::webrtc_detail
