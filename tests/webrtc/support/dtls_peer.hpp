#pragma once

// A DTLS session of ours joined in memory to a peer on plain OpenSSL, all of
// it on the network thread: for the DTLS tests and the DTLS fuzz target.

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "webrtc/dtls/dtls.hpp"
#include "webrtc/support/on_network.hpp"

namespace quillbay::testing {

using Bytes = std::vector<std::uint8_t>;

// The other end: OpenSSL with its defaults (encrypt-then-MAC offered for
// CBC suites) and one suite, as the DTLS client unless told otherwise. Its
// output is handed over as it comes, several records to a datagram.
class OpenSslPeer {
 public:
  explicit OpenSslPeer(const char* suite, bool client = true) {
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
    fingerprint = webrtc_detail::Fingerprint{"sha-256", Bytes(digest, digest + length)};

    context_ = SSL_CTX_new(client ? DTLS_client_method() : DTLS_server_method());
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
    SSL_set_mtu(ssl_, webrtc_detail::dtls_mtu);
    if (client) {
      SSL_set_connect_state(ssl_);
    } else {
      SSL_set_accept_state(ssl_);
    }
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
  // Asks for a new handshake, which would move the session to epoch 2.
  void renegotiate() {
    SSL_renegotiate(ssl_);
    SSL_do_handshake(ssl_);
    ERR_clear_error();
  }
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

  webrtc_detail::Fingerprint fingerprint;

 private:
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* input_ = nullptr;
  BIO* output_ = nullptr;
};

struct DtlsRecorder final : webrtc_detail::DtlsSession::Owner {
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

// Our session as the DTLS server (or client), the OpenSSL peer in the other
// role; all of it on the network thread.
class JoinedDtls {
 public:
  explicit JoinedDtls(const char* suite, bool we_are_client = false) : peer_(suite, !we_are_client) {
    on_network([&] {
      auto identity = webrtc_detail::dtls_identity();
      session_ = std::make_unique<webrtc_detail::DtlsSession>(owner_, **identity, we_are_client,
                                                              std::vector{peer_.fingerprint});
      session_->start();
    });
  }
  ~JoinedDtls() {
    on_network([&] { session_.reset(); });
  }

  // Hands each side what the other wrote until neither writes more; `first`
  // goes to our session before the peer's next datagram. The peer writes
  // `once_connected` as soon as its handshake is over, in the datagram with
  // its last flight.
  void exchange(const Bytes& first = {}, const std::string& once_connected = {}) {
    on_network([&] {
      if (!first.empty()) {
        session_->receive(first.data(), first.size());
      }
      bool written = once_connected.empty();
      for (int round = 0; round < 20; ++round) {
        if (!peer_.connected()) {
          peer_.handshake();
        }
        if (!written && peer_.connected()) {
          peer_.write(once_connected);
          written = true;
        }
        const Bytes datagram = peer_.output();
        if (!datagram.empty()) {
          to_session_.push_back(datagram);
        }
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
  // The peer's datagrams that exchange() handed to our session.
  const std::vector<Bytes>& to_session() const { return to_session_; }

 private:
  OpenSslPeer peer_;
  std::vector<Bytes> to_session_;
  DtlsRecorder owner_;
  std::unique_ptr<webrtc_detail::DtlsSession> session_;
};

}  // namespace quillbay::testing
