#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <glib.h>
#include <openssl/ssl.h>

#include "base/result.hpp"
#include "webrtc/dtls/dtls_records.hpp"
#include "webrtc/sdp/sdp.hpp"
#include "webrtc/thread/network_thread.hpp"

namespace quillbay::webrtc_detail {

// The process's DTLS identity: one ECDSA P-256 certificate, made once, and
// the context every session starts from.
struct DtlsIdentity {
  SSL_CTX* context = nullptr;
  std::string fingerprint;  // "sha-256 AB:CD:..."
};

Result<const DtlsIdentity*> dtls_identity();

// Largest datagram a session writes.
inline constexpr std::size_t dtls_mtu = 1200;
// What DTLS 1.2 with AES-GCM adds to each record: header, explicit nonce, tag.
inline constexpr std::size_t dtls_record_overhead = 13 + 8 + 16;

// The write of the sessions' datagram BIO: hands each record to the
// session's owner as one datagram.
int write_datagram(BIO* bio, const char* data, int size);
// The read of their input BIO: the datagram being received, whole, once.
int read_datagram(BIO* bio, char* data, int size);

// One DTLS 1.2 session over ICE. Runs on the network thread only. Every
// record goes out as one datagram through the owner; the peer's certificate
// must match one of the fingerprints of its description. Each flight of the
// handshake is sent again after `first_timeout` without an answer, then
// after twice as long each time (up to a minute), as OpenSSL does from 1 s.
class DtlsSession {
 public:
  class Owner {
   public:
    virtual void dtls_send(const std::uint8_t* data, std::size_t size) = 0;
    virtual void dtls_connected() = 0;
    virtual void dtls_failed(const std::string& why) = 0;
    virtual void dtls_data(std::uint8_t* data, std::size_t size) = 0;
    virtual void dtls_closed() = 0;  // the peer sent close_notify

   protected:
    ~Owner() = default;
  };

  DtlsSession(Owner& owner, const DtlsIdentity& identity, bool client, std::vector<Fingerprint> remote,
              std::chrono::milliseconds first_timeout = std::chrono::seconds(1));
  ~DtlsSession();
  DtlsSession(const DtlsSession&) = delete;
  DtlsSession& operator=(const DtlsSession&) = delete;

  void start();
  void receive(const std::uint8_t* data, std::size_t size);
  // One record of application data; false when the session cannot send.
  bool send(const std::uint8_t* data, std::size_t size);
  // Sends close_notify; the session does no more I/O.
  void close();

  bool connected() const { return state_ == State::connected; }
  // Whether application data is sealed and opened here rather than by
  // OpenSSL's record layer.
  bool seals_records() const { return records_ && records_->proven() && sent_.nonce; }
  // How many records were sealed here rather than by OpenSSL.
  std::uint64_t own_records_sealed() const { return own_records_sealed_; }
  bool client() const { return client_; }

  // For tests: how long until the flight in flight goes again, if one is.
  std::optional<std::chrono::microseconds> retransmission_due_in() const;

  // For tests: the keys of the own record layer differ from the session's.
  void spoil_own_keys_for_testing();

  static int verify_certificate_callback(X509_STORE_CTX* store, void*);
  // OpenSSL's retransmission timer: the next timeout after `previous_us` (0
  // for a flight's first).
  static unsigned int timer_callback(SSL* ssl, unsigned int previous_us);

 private:
  enum class State { handshaking, connected, closed, failed };

  friend int write_datagram(BIO* bio, const char* data, int size);
  friend int read_datagram(BIO* bio, char* data, int size);

  // What a record of an encrypted epoch must be for the negotiated suite: at
  // least `minimum` bytes of body, in whole `block`s.
  struct SealedShape {
    std::size_t minimum = 0;
    std::size_t block = 1;
  };

  static std::optional<SealedShape> sealed_shape(const SSL* ssl);
  bool may_be_valid(const std::uint8_t* data, std::size_t size);
  void note_sent(const std::uint8_t* data, std::size_t size);
  void keep_read_by_openssl(const std::uint8_t* data, std::size_t size);
  std::size_t take_over_records(DtlsRecords* records);
  void progress();
  void receive_records(const std::uint8_t* data, std::size_t size);
  // Hands OpenSSL `size` bytes of records and reads what they hold; the
  // bytes of application data that came of them.
  std::size_t read_with_openssl(const std::uint8_t* data, std::size_t size);
  std::size_t read_records();
  void fail(const std::string& why);
  void arm_timer();
  void on_timer();

  Owner& owner_;
  bool client_;
  std::vector<Fingerprint> remote_;
  SSL* ssl_ = nullptr;
  // The datagram that receive() hands to OpenSSL, until it is read.
  const std::uint8_t* incoming_ = nullptr;
  std::size_t incoming_size_ = 0;
  State state_ = State::handshaking;
  bool fingerprint_matched_ = false;
  NetworkTimer timer_;
  unsigned int first_timeout_us_;
  gint64 started_us_ = 0;
  std::optional<SealedShape> sealed_;  // once the suite is known
  // Application data sealed and opened here once connected, where the suite
  // allows; what OpenSSL sent in epoch 1.
  std::unique_ptr<DtlsRecords> records_;
  DtlsRecords::Sent sent_;
  std::uint64_t own_records_sealed_ = 0;
  bool spoil_own_keys_ = false;
  // Application data of epoch 1 that reached OpenSSL during the handshake:
  // once the keys are known, what opens of it counts as seen. When OpenSSL
  // delivers more records than opened, it keeps the session.
  std::vector<std::vector<std::uint8_t>> read_by_openssl_;
  std::size_t read_by_openssl_bytes_ = 0;
  std::uint64_t openssl_records_read_ = 0;
  std::vector<std::uint8_t> buffer_;
  std::vector<std::uint8_t> sealing_;
};

}  // namespace quillbay::webrtc_detail
