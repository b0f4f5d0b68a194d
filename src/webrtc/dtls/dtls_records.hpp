#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <openssl/evp.h>
#include <openssl/ssl.h>

namespace quillbay::webrtc_detail {

// The big-endian integer of `bytes` bytes at `data`, as record headers carry
// their fields.
inline std::uint64_t read_be(const std::uint8_t* data, std::size_t bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes; ++i) {
    value = value << 8 | data[i];
  }
  return value;
}

// DTLS 1.2 record protection of application data with AES-GCM (RFC 5288,
// RFC 6347), done directly once the handshake is over: OpenSSL's record
// layer costs as much again as the cipher for records of a datagram's size.
// Everything else (the handshake, alerts, other suites) stays with OpenSSL.
//
// The keys come from the session's master secret (RFC 5246 §6.3), and count
// as right only once a record of the peer's has been opened with them.
// OpenSSL counts its explicit nonces up from a random start; sealed records
// count theirs up from far above the last one it used, and their sequence
// numbers from far above its own, so that no nonce is used twice with the
// key and the peer's replay window moves on past OpenSSL's records.
class DtlsRecords {
 public:
  // Largest body a record seals, and what a sealed record adds to it.
  static constexpr std::size_t header_size = 13;
  static constexpr std::size_t explicit_nonce_size = 8;
  static constexpr std::size_t tag_size = 16;
  static constexpr std::size_t overhead = header_size + explicit_nonce_size + tag_size;
  static constexpr std::uint8_t application_data = 23;
  static constexpr std::uint8_t alert = 21;

  // For a connected session of an AES-GCM suite; nothing for other suites or
  // where the keys cannot be derived. `client` is our role.
  static std::unique_ptr<DtlsRecords> for_session(SSL* ssl, bool client);
  ~DtlsRecords();
  DtlsRecords(const DtlsRecords&) = delete;
  DtlsRecords& operator=(const DtlsRecords&) = delete;

  // Opens one record (header included) of epoch 1 into `out` (room for the
  // record's size); the plaintext's size, or nothing for a record that does
  // not authenticate or was seen before, which is dropped.
  std::optional<std::size_t> open(const std::uint8_t* record, std::size_t size, std::uint8_t* out);
  // Whether a record has opened: the keys are right and the peer's handshake
  // is over, so records may be sealed from now on.
  bool proven() const { return proven_; }

  // What OpenSSL sent in epoch 1: its highest sequence number and its
  // latest explicit nonce.
  struct Sent {
    std::uint64_t sequence = 0;
    std::optional<std::uint64_t> nonce;
  };
  // Seals `size` bytes as one record of `type` into `out` (room for size +
  // overhead), once proven and once OpenSSL's nonces are known; its size, or
  // 0 when it cannot be sealed.
  std::size_t seal(std::uint8_t type, const std::uint8_t* data, std::size_t size, const Sent& sent, std::uint8_t* out);

  // For tests: keys other than the session's, as if derived wrongly.
  void spoil_keys_for_testing();

 private:
  DtlsRecords() = default;
  bool fresh(std::uint64_t sequence) const;
  void mark(std::uint64_t sequence);

  EVP_CIPHER_CTX* read_ = nullptr;
  EVP_CIPHER_CTX* write_ = nullptr;
  unsigned char read_salt_[4] = {};
  unsigned char write_salt_[4] = {};
  bool proven_ = false;
  // The replay window (RFC 6347 §4.1.2.6) of the records opened here: the
  // highest sequence number, and a bit for each of the 64 below and at it.
  // Until a record opens, nothing counts as seen; the first one that opens
  // marks itself and everything below it as seen.
  std::uint64_t highest_ = 0;
  std::uint64_t window_ = 0;
  std::optional<std::uint64_t> next_sequence_;
  std::uint64_t next_nonce_ = 0;
};

}  // namespace quillbay::webrtc_detail
