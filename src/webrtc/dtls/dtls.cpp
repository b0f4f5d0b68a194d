#include "webrtc/dtls/dtls.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "webrtc/thread/network_thread.hpp"

namespace quillbay::webrtc_detail {
namespace {

// The suites browsers offer for DTLS 1.2, forward-secret ones first.
constexpr const char* cipher_list =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA";

// A handshake that has not ended by then has failed.
constexpr gint64 handshake_deadline_us = 30'000'000;

// A record's header: type, version, epoch, sequence number, body length.
constexpr std::size_t record_header = DtlsRecords::header_size;

// Copies kept of the application data that reaches OpenSSL before the own
// record layer takes over: the replay window's span, at most.
constexpr std::size_t read_by_openssl_records = 64;
constexpr std::size_t read_by_openssl_bytes = 128 * 1024;

int session_index = -1;
BIO_METHOD* datagram_method = nullptr;
BIO_METHOD* datagram_input_method = nullptr;

std::string openssl_error(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) {
    return std::string(fallback);
  }
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

const EVP_MD* digest_for(std::string_view algorithm) {
  if (algorithm == "sha-1") {
    return EVP_sha1();
  }
  if (algorithm == "sha-224") {
    return EVP_sha224();
  }
  if (algorithm == "sha-256") {
    return EVP_sha256();
  }
  if (algorithm == "sha-384") {
    return EVP_sha384();
  }
  if (algorithm == "sha-512") {
    return EVP_sha512();
  }
  return nullptr;
}

long datagram_control(BIO*, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;  // no pending data, no MTU to query, no peer address
  }
}

// A datagram BIO of ours, in use from its creation; its caller adds the read
// or the write.
BIO_METHOD* new_datagram_method(const char* name) {
  BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, name);
  BIO_meth_set_ctrl(method, datagram_control);
  BIO_meth_set_create(method, [](BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
  });
  return method;
}

Result<DtlsIdentity> make_identity() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* certificate = X509_new();
  if (key == nullptr || certificate == nullptr) {
    EVP_PKEY_free(key);
    X509_free(certificate);
    return failure("could not make the DTLS key: " + openssl_error("unknown error"));
  }
  std::uint64_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(certificate), serial >> 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate), -24L * 3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 365L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("quillbay"), -1, -1, 0);
  X509_set_issuer_name(certificate, name);
  X509_set_pubkey(certificate, key);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_sign(certificate, key, EVP_sha256()) == 0 || X509_digest(certificate, EVP_sha256(), digest, &length) == 0) {
    EVP_PKEY_free(key);
    X509_free(certificate);
    return failure("could not make the DTLS certificate: " + openssl_error("unknown error"));
  }

  SSL_CTX* context = SSL_CTX_new(DTLS_method());
  const bool configured = context != nullptr && SSL_CTX_set_min_proto_version(context, DTLS1_2_VERSION) == 1 &&
                          SSL_CTX_set_max_proto_version(context, DTLS1_2_VERSION) == 1 &&
                          SSL_CTX_use_certificate(context, certificate) == 1 &&
                          SSL_CTX_use_PrivateKey(context, key) == 1 &&
                          SSL_CTX_set_cipher_list(context, cipher_list) == 1 &&
                          SSL_CTX_set1_groups_list(context, "X25519:P-256:P-384") == 1;
  EVP_PKEY_free(key);
  X509_free(certificate);
  if (!configured) {
    SSL_CTX_free(context);
    return failure("could not set up DTLS: " + openssl_error("unknown error"));
  }
  // Without encrypt-then-MAC: under it OpenSSL 3.0 takes any record whose
  // MAC fails as the end of the connection, where under MAC-then-encrypt it
  // drops the record. It only applies to the CBC suites, and browsers never
  // negotiate it.
  SSL_CTX_set_options(context,
                      SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_ENCRYPT_THEN_MAC);
  // The certificate is self-signed: it is checked against the description's
  // fingerprint instead of a chain.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_cert_verify_callback(context, &DtlsSession::verify_certificate_callback, nullptr);

  session_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  datagram_method = new_datagram_method("quillbay datagram");
  BIO_meth_set_write(datagram_method, write_datagram);
  // Received datagrams are read where they lie, as from a socket: a memory
  // BIO would copy each one into a buffer it grows and clears first.
  datagram_input_method = new_datagram_method("quillbay datagram input");
  BIO_meth_set_read(datagram_input_method, read_datagram);
  return DtlsIdentity{context, "sha-256 " + format_fingerprint({digest, digest + length})};
}

}  // namespace

// Each record the session writes is one datagram.
int write_datagram(BIO* bio, const char* data, int size) {
  auto* session = static_cast<DtlsSession*>(BIO_get_data(bio));
  if (session == nullptr || size <= 0) {
    return size;
  }
  session->note_sent(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size));
  session->owner_.dtls_send(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size));
  return size;
}

int read_datagram(BIO* bio, char* data, int size) {
  auto* session = static_cast<DtlsSession*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (session == nullptr || session->incoming_ == nullptr || size <= 0) {
    BIO_set_retry_read(bio);
    return -1;
  }
  // What does not fit is cut off, as a datagram socket does.
  const std::size_t count = std::min(session->incoming_size_, static_cast<std::size_t>(size));
  std::memcpy(data, session->incoming_, count);
  session->incoming_ = nullptr;
  session->incoming_size_ = 0;
  return static_cast<int>(count);
}

Result<const DtlsIdentity*> dtls_identity() {
  static std::once_flag once;
  static Result<DtlsIdentity> identity = failure("not made");
  std::call_once(once, [] { identity = make_identity(); });
  if (!identity) {
    return failure(identity.error());
  }
  return &*identity;
}

int DtlsSession::verify_certificate_callback(X509_STORE_CTX* store, void*) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = ssl != nullptr ? static_cast<DtlsSession*>(SSL_get_ex_data(ssl, session_index)) : nullptr;
  X509* certificate = X509_STORE_CTX_get0_cert(store);
  if (self != nullptr && certificate != nullptr) {
    for (const Fingerprint& expected : self->remote_) {
      const EVP_MD* md = digest_for(expected.algorithm);
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int length = 0;
      if (md != nullptr && X509_digest(certificate, md, digest, &length) == 1 && length == expected.digest.size() &&
          std::memcmp(digest, expected.digest.data(), length) == 0) {
        self->fingerprint_matched_ = true;
        return 1;
      }
    }
  }
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

unsigned int DtlsSession::timer_callback(SSL* ssl, unsigned int previous_us) {
  constexpr unsigned int longest_us = 60'000'000;
  if (previous_us != 0) {
    return std::min(previous_us * 2, longest_us);
  }
  const auto* self = static_cast<const DtlsSession*>(SSL_get_ex_data(ssl, session_index));
  return self != nullptr ? self->first_timeout_us_ : 1'000'000;
}

DtlsSession::DtlsSession(Owner& owner, const DtlsIdentity& identity, bool client, std::vector<Fingerprint> remote,
                         std::chrono::milliseconds first_timeout)
    : owner_(owner),
      client_(client),
      remote_(std::move(remote)),
      first_timeout_us_(static_cast<unsigned int>(std::chrono::microseconds(first_timeout).count())),
      buffer_(64 * 1024),
      sealing_(64 * 1024) {
  ssl_ = SSL_new(identity.context);
  SSL_set_ex_data(ssl_, session_index, this);
  DTLS_set_timer_cb(ssl_, &DtlsSession::timer_callback);
  BIO* input = BIO_new(datagram_input_method);
  BIO_set_data(input, this);
  BIO* output = BIO_new(datagram_method);
  BIO_set_data(output, this);
  SSL_set_bio(ssl_, input, output);
  SSL_set_mtu(ssl_, dtls_mtu);
  if (client_) {
    SSL_set_connect_state(ssl_);
  } else {
    SSL_set_accept_state(ssl_);
  }
}

DtlsSession::~DtlsSession() {
  BIO_set_data(SSL_get_rbio(ssl_), nullptr);
  BIO_set_data(SSL_get_wbio(ssl_), nullptr);
  SSL_free(ssl_);
}

void DtlsSession::start() {
  started_us_ = g_get_monotonic_time();
  progress();
}

void DtlsSession::progress() {
  if (state_ != State::handshaking) {
    return;
  }
  ERR_clear_error();
  const int done = SSL_do_handshake(ssl_);
  if (done == 1) {
    if (!fingerprint_matched_) {
      fail("the peer's DTLS certificate was not checked");
      return;
    }
    state_ = State::connected;
    timer_.cancel();
    // The own layer takes over once OpenSSL has delivered what it read
    // during the handshake, unless more of it came than opens here.
    auto records = DtlsRecords::for_session(ssl_, client_);
    const std::size_t opened = take_over_records(records.get());
    owner_.dtls_connected();
    openssl_records_read_ = 0;
    read_records();
    if (records && openssl_records_read_ <= opened) {
      records_ = std::move(records);
    }
    return;
  }
  const int error = SSL_get_error(ssl_, done);
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
    arm_timer();
    return;
  }
  if (SSL_get_verify_result(ssl_) == X509_V_ERR_CERT_REJECTED) {
    ERR_clear_error();
    fail("the peer's certificate does not match its fingerprint");
  } else {
    fail("DTLS handshake failed: " + openssl_error("the connection was closed"));
  }
}

void DtlsSession::receive(const std::uint8_t* data, std::size_t size) {
  if (state_ != State::handshaking && state_ != State::connected) {
    return;
  }
  if (!may_be_valid(data, size)) {
    return;  // dropped unseen, as DTLS drops any record it cannot authenticate
  }
  if (state_ == State::connected && records_) {
    receive_records(data, size);
  } else if (state_ == State::connected) {
    read_with_openssl(data, size);
  } else {
    keep_read_by_openssl(data, size);
    incoming_ = data;
    incoming_size_ = size;
    progress();
    incoming_ = nullptr;
    incoming_size_ = 0;
  }
}

// The peer's application data that comes during the handshake (its first
// records may come with its Finished, or before it) OpenSSL delivers once
// connected. A copy of each is kept, so that the replay window here counts
// them as seen; anyone who can send from the peer's address can add records
// that will not open, so what counts is how many of the copies open.
void DtlsSession::keep_read_by_openssl(const std::uint8_t* data, std::size_t size) {
  while (size >= record_header) {
    const std::size_t record = record_header + read_be(data + 11, 2);
    if (data[0] == DtlsRecords::application_data && read_be(data + 3, 2) == 1 &&
        read_by_openssl_.size() < read_by_openssl_records && read_by_openssl_bytes_ + record <= read_by_openssl_bytes) {
      read_by_openssl_.emplace_back(data, data + record);
      read_by_openssl_bytes_ += record;
    }
    data += record;
    size -= record;
  }
}

// Once connected: the peer's records that OpenSSL read, opened (not
// delivered) with the own layer's keys to mark them seen; how many opened.
// OpenSSL delivers every record it read, each of which was kept unless the
// copies were full: when it delivers more than opened here, a record it
// read was not marked (or the keys here are wrong), and it keeps the
// session.
std::size_t DtlsSession::take_over_records(DtlsRecords* records) {
  if (records != nullptr && spoil_own_keys_) {
    records->spoil_keys_for_testing();
  }
  std::size_t opened = 0;
  for (const auto& record : read_by_openssl_) {
    if (records != nullptr && records->open(record.data(), record.size(), buffer_.data())) {
      ++opened;
    }
  }
  read_by_openssl_ = {};
  read_by_openssl_bytes_ = 0;
  return opened;
}

void DtlsSession::spoil_own_keys_for_testing() {
  spoil_own_keys_ = true;
  if (records_) {
    records_->spoil_keys_for_testing();
  }
}

// Application data of epoch 1 is opened here; a record that does not open
// is dropped, unless no record has opened yet: then OpenSSL has it, and if
// it reads data from it, the keys here are wrong and OpenSSL keeps the
// session. Everything else is OpenSSL's.
void DtlsSession::receive_records(const std::uint8_t* data, std::size_t size) {
  while (size > 0 && state_ == State::connected && records_) {
    const std::size_t record = record_header + read_be(data + 11, 2);
    if (data[0] != DtlsRecords::application_data || read_be(data + 3, 2) != 1) {
      read_with_openssl(data, record);
    } else if (auto opened = records_->open(data, record, buffer_.data())) {
      owner_.dtls_data(buffer_.data(), *opened);
    } else if (!records_->proven() && read_with_openssl(data, record) > 0) {
      records_.reset();
    }
    data += record;
    size -= record;
  }
  if (size > 0 && state_ == State::connected) {
    read_with_openssl(data, size);
  }
}

std::size_t DtlsSession::read_with_openssl(const std::uint8_t* data, std::size_t size) {
  incoming_ = data;
  incoming_size_ = size;
  const std::size_t read = read_records();
  incoming_ = nullptr;
  incoming_size_ = 0;
  return read;
}

// The records OpenSSL sends are all seen here; for epoch 1, the highest
// sequence number and the latest explicit nonce are kept, so that records
// sealed here take neither again.
void DtlsSession::note_sent(const std::uint8_t* data, std::size_t size) {
  while (size >= record_header) {
    const std::size_t record = record_header + read_be(data + 11, 2);
    if (record > size) {
      return;
    }
    if (read_be(data + 3, 2) == 1 && record >= record_header + DtlsRecords::explicit_nonce_size) {
      sent_.sequence = std::max(sent_.sequence, read_be(data + 5, 6));
      sent_.nonce = read_be(data + record_header, DtlsRecords::explicit_nonce_size);
    }
    data += record;
    size -= record;
  }
}

// The suite's shape of a sealed record; nothing before a suite is chosen.
std::optional<DtlsSession::SealedShape> DtlsSession::sealed_shape(const SSL* ssl) {
  const SSL_CIPHER* cipher = SSL_get_pending_cipher(ssl);
  if (cipher == nullptr) {
    cipher = SSL_get_current_cipher(ssl);
  }
  if (cipher == nullptr) {
    return std::nullopt;
  }
  if (SSL_CIPHER_is_aead(cipher)) {
    // The tag, after AES-GCM's explicit nonce; ChaCha20-Poly1305 has none.
    if (SSL_CIPHER_get_cipher_nid(cipher) == NID_chacha20_poly1305) {
      return SealedShape{EVP_CHACHAPOLY_TLS_TAG_LEN, 1};
    }
    return SealedShape{EVP_GCM_TLS_EXPLICIT_IV_LEN + EVP_GCM_TLS_TAG_LEN, 1};
  }
  const EVP_CIPHER* block_cipher = EVP_get_cipherbynid(SSL_CIPHER_get_cipher_nid(cipher));
  const EVP_MD* digest = EVP_get_digestbynid(SSL_CIPHER_get_digest_nid(cipher));
  if (block_cipher == nullptr || digest == nullptr) {
    return SealedShape{};
  }
  // The explicit IV, then the MAC and at least one byte of padding, in
  // whole blocks.
  const auto block = static_cast<std::size_t>(EVP_CIPHER_get_block_size(block_cipher));
  const auto mac = static_cast<std::size_t>(EVP_MD_get_size(digest));
  return SealedShape{block + (mac + block) / block * block, block};
}

// Anyone who can send from the peer's address can send us a datagram, and
// OpenSSL 3.0 ends the connection on some records that it cannot
// authenticate instead of dropping them: an AEAD record shorter than its
// nonce and tag is an "internal error". So the datagram must hold whole
// records, and those of an encrypted epoch must fit the negotiated suite;
// before there is one, none can be valid.
bool DtlsSession::may_be_valid(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return false;
  }
  while (size > 0) {
    if (size < record_header) {
      return false;
    }
    const std::uint64_t epoch = read_be(data + 3, 2);
    const std::size_t length = read_be(data + 11, 2);
    if (length > size - record_header) {
      return false;
    }
    if (epoch != 0) {
      if (!sealed_) {
        sealed_ = sealed_shape(ssl_);
      }
      if (!sealed_ || length < sealed_->minimum || length % sealed_->block != 0) {
        return false;
      }
    }
    data += record_header + length;
    size -= record_header + length;
  }
  return true;
}

std::size_t DtlsSession::read_records() {
  std::size_t delivered = 0;
  while (state_ == State::connected) {
    const int read = SSL_read(ssl_, buffer_.data(), static_cast<int>(buffer_.size()));
    if (read > 0) {
      ++openssl_records_read_;
      delivered += static_cast<std::size_t>(read);
      owner_.dtls_data(buffer_.data(), static_cast<std::size_t>(read));
      continue;
    }
    const int error = SSL_get_error(ssl_, read);
    if (error == SSL_ERROR_WANT_READ) {
      // A record that failed its check is dropped, and may leave its error.
      if (ERR_peek_error() != 0) {
        ERR_clear_error();
      }
      return delivered;
    }
    if (error == SSL_ERROR_ZERO_RETURN) {
      ERR_clear_error();
      state_ = State::closed;
      owner_.dtls_closed();
      return delivered;
    }
    // A fatal alert from the peer, or a failure of our own that OpenSSL has
    // already told the peer of: either way the session cannot go on.
    if ((SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0) {
      fail("the peer ended the DTLS session: " + openssl_error("alert"));
    } else {
      fail("the DTLS session failed: " + openssl_error("internal error"));
    }
    return delivered;
  }
  return delivered;
}

bool DtlsSession::send(const std::uint8_t* data, std::size_t size) {
  if (state_ != State::connected) {
    return false;
  }
  if (seals_records()) {
    const std::size_t sealed = size + DtlsRecords::overhead <= sealing_.size()
                                   ? records_->seal(DtlsRecords::application_data, data, size, sent_, sealing_.data())
                                   : 0;
    if (sealed == 0) {
      return false;
    }
    ++own_records_sealed_;
    owner_.dtls_send(sealing_.data(), sealed);
    return true;
  }
  if (SSL_write(ssl_, data, static_cast<int>(size)) <= 0) {
    ERR_clear_error();
    return false;
  }
  return true;
}

void DtlsSession::close() {
  timer_.cancel();
  if (state_ == State::connected && seals_records()) {
    // close_notify (RFC 5246 §7.2.1), sealed as the records before it were.
    static constexpr std::uint8_t close_notify[] = {1, 0};
    if (const std::size_t sealed =
            records_->seal(DtlsRecords::alert, close_notify, sizeof close_notify, sent_, sealing_.data())) {
      ++own_records_sealed_;
      owner_.dtls_send(sealing_.data(), sealed);
    }
  } else if (state_ == State::connected) {
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  state_ = State::closed;
}

void DtlsSession::fail(const std::string& why) {
  if (state_ != State::handshaking && state_ != State::connected) {
    return;
  }
  state_ = State::failed;
  timer_.cancel();
  owner_.dtls_failed(why);
}

std::optional<std::chrono::microseconds> DtlsSession::retransmission_due_in() const {
  timeval timeout{};
  if (state_ != State::handshaking || DTLSv1_get_timeout(ssl_, &timeout) != 1) {
    return std::nullopt;
  }
  return std::chrono::seconds(timeout.tv_sec) + std::chrono::microseconds(timeout.tv_usec);
}

void DtlsSession::arm_timer() {
  const gint64 left_us = handshake_deadline_us - (g_get_monotonic_time() - started_us_);
  gint64 wait_us = left_us;
  timeval timeout{};
  if (DTLSv1_get_timeout(ssl_, &timeout) == 1) {
    wait_us = std::min<gint64>(wait_us, timeout.tv_sec * 1'000'000 + timeout.tv_usec);
  }
  timer_.start_once(std::chrono::milliseconds(std::max<gint64>(wait_us / 1000, 1)), [this] { on_timer(); });
}

void DtlsSession::on_timer() {
  if (g_get_monotonic_time() - started_us_ >= handshake_deadline_us) {
    fail("DTLS handshake timed out");
    return;
  }
  DTLSv1_handle_timeout(ssl_);
  progress();
}

}  // namespace quillbay::webrtc_detail
