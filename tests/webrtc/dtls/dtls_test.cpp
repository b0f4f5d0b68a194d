// A DTLS session against a peer on plain OpenSSL, joined in memory, with
// datagrams that anyone able to send from the peer's address could send.
#include "webrtc/dtls/dtls.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

// The other end: OpenSSL with its defaults (encrypt-then-MAC offered for
// CBC suites) and one suite, as the DTLS client. Its output is handed over
// as it comes, several records to a datagram.
class OpenSslPeer {
 public:
  explicit OpenSslPeer(const char* suite) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("peer"), -1, -1, 0);
    X509_set_issuer_name(certificate, name);
    X509_set_pubkey(certificate, key);
    X509_sign(certificate, key, EVP_sha256());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    X509_digest(certificate, EVP_sha256(), digest, &length);
    fingerprint = Fingerprint{"sha-256", Bytes(digest, digest + length)};

    context_ = SSL_CTX_new(DTLS_client_method());
    SSL_CTX_set_min_proto_version(context_, DTLS1_2_VERSION);
    SSL_CTX_use_certificate(context_, certificate);
    SSL_CTX_use_PrivateKey(context_, key);
    SSL_CTX_set_cipher_list(context_, suite);
    SSL_CTX_set_options(context_, SSL_OP_NO_QUERY_MTU);
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    EVP_PKEY_free(key);
    X509_free(certificate);
    ssl_ = SSL_new(context_);
    input_ = BIO_new(BIO_s_mem());
    output_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(input_, -1);
    SSL_set_bio(ssl_, input_, output_);
    SSL_set_mtu(ssl_, dtls_mtu);
    SSL_set_connect_state(ssl_);
  }
  ~OpenSslPeer() {
    SSL_free(ssl_);
    SSL_CTX_free(context_);
  }
  OpenSslPeer(const OpenSslPeer&) = delete;
  OpenSslPeer& operator=(const OpenSslPeer&) = delete;

  void take(const Bytes& datagram) { BIO_write(input_, datagram.data(), static_cast<int>(datagram.size())); }
  void handshake() { SSL_do_handshake(ssl_); }
  bool connected() const { return SSL_is_init_finished(ssl_) == 1; }
  std::string suite() const { return SSL_get_cipher_name(ssl_); }
  void write(const std::string& text) { SSL_write(ssl_, text.data(), static_cast<int>(text.size())); }
  void shutdown() { SSL_shutdown(ssl_); }
  bool heard_close() const { return (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0; }
  // Everything readable; an error ends it with "error".
  std::vector<std::string> read() {
    std::vector<std::string> texts;
    char buffer[2048];
    for (;;) {
      const int n = SSL_read(ssl_, buffer, sizeof buffer);
      if (n > 0) {
        texts.emplace_back(buffer, static_cast<std::size_t>(n));
      } else {
        if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ) {
          texts.emplace_back("error");
        }
        ERR_clear_error();
        return texts;
      }
    }
  }
  // What it wrote, one datagram at a time.
  Bytes output() {
    Bytes bytes(BIO_ctrl_pending(output_));
    if (!bytes.empty()) {
      BIO_read(output_, bytes.data(), static_cast<int>(bytes.size()));
    }
    return bytes;
  }

  Fingerprint fingerprint;

 private:
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* input_ = nullptr;
  BIO* output_ = nullptr;
};

struct Recorder final : DtlsSession::Owner {
  void dtls_send(const std::uint8_t* data, std::size_t size) override {
    to_peer.emplace_back(data, data + size);
    sent.emplace_back(data, data + size);
  }
  void dtls_connected() override { connected = true; }
  void dtls_failed(const std::string& why) override { failure = why; }
  void dtls_data(std::uint8_t* data, std::size_t size) override {
    received.emplace_back(reinterpret_cast<const char*>(data), size);
  }
  void dtls_closed() override { closed = true; }

  std::vector<Bytes> to_peer;
  std::vector<Bytes> sent;  // everything, in order
  bool connected = false;
  bool closed = false;
  std::string failure;
  std::vector<std::string> received;
};

// Our session as the DTLS server, the OpenSSL peer as the client; all of it
// on the network thread.
class Joined {
 public:
  explicit Joined(const char* suite) : peer_(suite) {
    on_network([&] {
      auto identity = dtls_identity();
      session_ = std::make_unique<DtlsSession>(owner_, **identity, false, std::vector{peer_.fingerprint});
      session_->start();
    });
  }
  ~Joined() {
    on_network([&] { session_.reset(); });
  }

  // Hands each side what the other wrote until neither writes more; `first`
  // goes to our session before the peer's next datagram.
  void exchange(const Bytes& first = {}) {
    on_network([&] {
      if (!first.empty()) {
        session_->receive(first.data(), first.size());
      }
      for (int round = 0; round < 20; ++round) {
        if (!peer_.connected()) {
          peer_.handshake();
        }
        const Bytes datagram = peer_.output();
        if (!datagram.empty()) {
          session_->receive(datagram.data(), datagram.size());
        }
        auto to_peer = std::move(owner_.to_peer);
        owner_.to_peer.clear();
        for (const Bytes& record : to_peer) {
          peer_.take(record);
        }
        if (datagram.empty() && to_peer.empty()) {
          return;
        }
      }
    });
  }
  template <class F>
  auto with(F work) {
    return on_network([&] { return work(*session_, peer_, owner_); });
  }

 private:
  OpenSslPeer peer_;
  Recorder owner_;
  std::unique_ptr<DtlsSession> session_;
};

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

}  // namespace
}  // namespace quillbay::webrtc_detail
