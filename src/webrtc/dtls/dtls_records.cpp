#include "webrtc/dtls/dtls_records.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>

#include <cstring>
#include <string_view>
#include <vector>

namespace quillbay::webrtc_detail {
namespace {

constexpr std::size_t salt_size = 4;
constexpr std::size_t nonce_size = salt_size + DtlsRecords::explicit_nonce_size;
constexpr std::uint16_t sealed_epoch = 1;
constexpr std::uint64_t largest_sequence = (std::uint64_t{1} << 48) - 1;
// Sealed records begin this far above what OpenSSL sent in the epoch, in
// sequence numbers and in explicit nonces: more than it could send there in
// the life of a session (it writes there only to finish the handshake, to
// answer a retransmitted flight, and what went before the first seal).
constexpr std::uint64_t gap = std::uint64_t{1} << 32;

void write_be(std::uint64_t value, std::uint8_t* out, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out[i] = static_cast<std::uint8_t>(value >> (8 * (bytes - 1 - i)));
  }
}

// The key block of RFC 5246 §6.3 from the session's master secret, with the
// suite's PRF.
bool key_block(SSL* ssl, const EVP_MD* prf, unsigned char* out, std::size_t size) {
  unsigned char master[SSL_MAX_MASTER_KEY_LENGTH];
  const std::size_t master_size = SSL_SESSION_get_master_key(SSL_get_session(ssl), master, sizeof master);
  constexpr std::string_view label = "key expansion";
  std::vector<unsigned char> seed(label.begin(), label.end());
  seed.resize(label.size() + 2 * SSL3_RANDOM_SIZE);
  const bool randoms =
      SSL_get_server_random(ssl, seed.data() + label.size(), SSL3_RANDOM_SIZE) == SSL3_RANDOM_SIZE &&
      SSL_get_client_random(ssl, seed.data() + label.size() + SSL3_RANDOM_SIZE, SSL3_RANDOM_SIZE) == SSL3_RANDOM_SIZE;
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
  EVP_KDF_CTX* context = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
  bool derived = false;
  if (context != nullptr && master_size > 0 && randoms) {
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(prf)), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, master, master_size),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, seed.data(), seed.size()),
        OSSL_PARAM_construct_end(),
    };
    derived = EVP_KDF_derive(context, out, size, params) == 1;
  }
  EVP_KDF_CTX_free(context);
  EVP_KDF_free(kdf);
  OPENSSL_cleanse(master, sizeof master);
  return derived;
}

EVP_CIPHER_CTX* keyed(const EVP_CIPHER* cipher, const unsigned char* key, bool encrypt) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  if (context == nullptr || EVP_CipherInit_ex(context, cipher, nullptr, key, nullptr, encrypt ? 1 : 0) != 1) {
    EVP_CIPHER_CTX_free(context);
    return nullptr;
  }
  return context;
}

// What the tag covers besides the text: epoch and sequence number, type,
// version and the text's length.
void additional_data(const std::uint8_t* header, std::size_t text_size, unsigned char* out) {
  std::memcpy(out, header + 3, 8);
  std::memcpy(out + 8, header, 3);
  out[11] = static_cast<unsigned char>(text_size >> 8);
  out[12] = static_cast<unsigned char>(text_size);
}

}  // namespace

std::unique_ptr<DtlsRecords> DtlsRecords::for_session(SSL* ssl, bool client) {
  const SSL_CIPHER* suite = SSL_get_current_cipher(ssl);
  if (suite == nullptr || SSL_version(ssl) != DTLS1_2_VERSION) {
    return nullptr;
  }
  const int nid = SSL_CIPHER_get_cipher_nid(suite);
  const EVP_CIPHER* cipher = nid == NID_aes_128_gcm   ? EVP_aes_128_gcm()
                             : nid == NID_aes_256_gcm ? EVP_aes_256_gcm()
                                                      : nullptr;
  const EVP_MD* prf = SSL_CIPHER_get_handshake_digest(suite);
  if (cipher == nullptr || prf == nullptr) {
    return nullptr;
  }
  // No MAC keys for AEAD suites: the two write keys, then the two salts.
  const auto key_size = static_cast<std::size_t>(EVP_CIPHER_get_key_length(cipher));
  unsigned char block[2 * 32 + 2 * salt_size];
  if (!key_block(ssl, prf, block, 2 * key_size + 2 * salt_size)) {
    return nullptr;
  }
  const unsigned char* client_key = block;
  const unsigned char* server_key = block + key_size;
  const unsigned char* client_salt = block + 2 * key_size;
  const unsigned char* server_salt = client_salt + salt_size;
  std::unique_ptr<DtlsRecords> records(new DtlsRecords());
  records->read_ = keyed(cipher, client ? server_key : client_key, false);
  records->write_ = keyed(cipher, client ? client_key : server_key, true);
  std::memcpy(records->read_salt_, client ? server_salt : client_salt, salt_size);
  std::memcpy(records->write_salt_, client ? client_salt : server_salt, salt_size);
  OPENSSL_cleanse(block, sizeof block);
  if (records->read_ == nullptr || records->write_ == nullptr) {
    return nullptr;
  }
  return records;
}

DtlsRecords::~DtlsRecords() {
  EVP_CIPHER_CTX_free(read_);
  EVP_CIPHER_CTX_free(write_);
}

bool DtlsRecords::fresh(std::uint64_t sequence) const {
  if (!proven_ || sequence > highest_) {
    return true;
  }
  const std::uint64_t behind = highest_ - sequence;
  return behind < 64 && ((window_ >> behind) & 1) == 0;
}

void DtlsRecords::mark(std::uint64_t sequence) {
  if (!proven_) {
    highest_ = sequence;
    window_ = ~std::uint64_t{0};
  } else if (sequence > highest_) {
    const std::uint64_t ahead = sequence - highest_;
    window_ = ahead >= 64 ? 1 : (window_ << ahead) | 1;
    highest_ = sequence;
  } else {
    window_ |= std::uint64_t{1} << (highest_ - sequence);
  }
}

std::optional<std::size_t> DtlsRecords::open(const std::uint8_t* record, std::size_t size, std::uint8_t* out) {
  if (size < overhead || read_be(record + 11, 2) != size - header_size || read_be(record + 3, 2) != sealed_epoch) {
    return std::nullopt;
  }
  const std::uint64_t sequence = read_be(record + 5, 6);
  if (!fresh(sequence)) {
    return std::nullopt;
  }
  const std::size_t text_size = size - overhead;
  const std::uint8_t* sealed = record + header_size + explicit_nonce_size;
  unsigned char nonce[nonce_size];
  std::memcpy(nonce, read_salt_, salt_size);
  std::memcpy(nonce + salt_size, record + header_size, explicit_nonce_size);
  unsigned char aad[13];
  additional_data(record, text_size, aad);
  int written = 0;
  int last = 0;
  const bool opened =
      EVP_DecryptInit_ex(read_, nullptr, nullptr, nullptr, nonce) == 1 &&
      EVP_DecryptUpdate(read_, nullptr, &written, aad, sizeof aad) == 1 &&
      EVP_DecryptUpdate(read_, out, &written, sealed, static_cast<int>(text_size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(read_, EVP_CTRL_GCM_SET_TAG, tag_size, const_cast<std::uint8_t*>(sealed + text_size)) == 1 &&
      EVP_DecryptFinal_ex(read_, out + written, &last) == 1;
  if (!opened) {
    return std::nullopt;
  }
  mark(sequence);
  proven_ = true;
  return text_size;
}

std::size_t DtlsRecords::seal(std::uint8_t type, const std::uint8_t* data, std::size_t size, const Sent& sent,
                              std::uint8_t* out) {
  if (!proven_ || !sent.nonce || size > 0xffff - explicit_nonce_size - tag_size) {
    return 0;
  }
  if (!next_sequence_) {
    next_sequence_ = sent.sequence + gap;
    next_nonce_ = *sent.nonce + gap;
  }
  if (*next_sequence_ > largest_sequence) {
    return 0;
  }
  const std::uint64_t sequence = (*next_sequence_)++;
  const std::uint64_t explicit_nonce = next_nonce_++;
  const std::size_t length = explicit_nonce_size + size + tag_size;
  out[0] = type;
  out[1] = 0xfe;  // DTLS 1.2
  out[2] = 0xfd;
  write_be(sealed_epoch, out + 3, 2);
  write_be(sequence, out + 5, 6);
  write_be(length, out + 11, 2);
  write_be(explicit_nonce, out + header_size, explicit_nonce_size);
  unsigned char nonce[nonce_size];
  std::memcpy(nonce, write_salt_, salt_size);
  std::memcpy(nonce + salt_size, out + header_size, explicit_nonce_size);
  unsigned char aad[13];
  additional_data(out, size, aad);
  std::uint8_t* sealed = out + header_size + explicit_nonce_size;
  int written = 0;
  int last = 0;
  const bool done = EVP_EncryptInit_ex(write_, nullptr, nullptr, nullptr, nonce) == 1 &&
                    EVP_EncryptUpdate(write_, nullptr, &written, aad, sizeof aad) == 1 &&
                    EVP_EncryptUpdate(write_, sealed, &written, data, static_cast<int>(size)) == 1 &&
                    EVP_EncryptFinal_ex(write_, sealed + written, &last) == 1 &&
                    EVP_CIPHER_CTX_ctrl(write_, EVP_CTRL_GCM_GET_TAG, tag_size, sealed + size) == 1;
  return done ? header_size + length : 0;
}

void DtlsRecords::spoil_keys_for_testing() {
  for (EVP_CIPHER_CTX* context : {read_, write_}) {
    std::vector<unsigned char> key(static_cast<std::size_t>(EVP_CIPHER_CTX_get_key_length(context)), 0xa5);
    EVP_CipherInit_ex(context, nullptr, nullptr, key.data(), nullptr, -1);
  }
}

}  // namespace quillbay::webrtc_detail
