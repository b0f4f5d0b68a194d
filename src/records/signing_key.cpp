#include "records/signing_key.hpp"

#include <cstdlib>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace quillbay {

namespace {

std::string openssl_reason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : "unknown error";
}

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

}  // namespace

void Ed25519PrivateKey::Free::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

Result<Ed25519PrivateKey> Ed25519PrivateKey::generate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!key) return failure("could not generate an Ed25519 key: " + openssl_reason());
  return Ed25519PrivateKey(key);
}

Result<Ed25519PrivateKey> Ed25519PrivateKey::from_pkcs8_pem(std::string_view pem) {
  ERR_clear_error();
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return failure("out of memory");
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  // PEM_read_bio alone never asks for a pass phrase.
  if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
    ERR_clear_error();
    return failure("the text is not PEM-encoded");
  }
  std::string label = name;
  OPENSSL_free(name);
  OPENSSL_free(header);
  if (label != "PRIVATE KEY") {
    OPENSSL_free(data);
    return failure("unexpected PEM label `" + label + "`, expected `PRIVATE KEY`");
  }
  const unsigned char* cursor = data;
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, length);
  bool complete = cursor == data + length;
  OPENSSL_free(data);
  if (!info || !complete) {
    PKCS8_PRIV_KEY_INFO_free(info);
    ERR_clear_error();
    return failure("invalid PKCS#8 private key");
  }
  EVP_PKEY* key = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!key) return failure("invalid PKCS#8 private key: " + openssl_reason());
  if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(key);
    return failure("the private key is not an Ed25519 key");
  }
  return Ed25519PrivateKey(key);
}

std::string Ed25519PrivateKey::to_pkcs8_pem() const {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    std::abort();  // only on allocation failure
  }
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

Ed25519PrivateKey::Signature Ed25519PrivateKey::sign(std::span<const std::uint8_t> message) const {
  Signature signature{};
  std::size_t length = signature.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_.get()) == 1 &&
            EVP_DigestSign(ctx, signature.data(), &length, message.data(), message.size()) == 1 &&
            length == signature.size();
  EVP_MD_CTX_free(ctx);
  if (!ok) std::abort();  // only on allocation failure
  return signature;
}

Ed25519PrivateKey::Signature Ed25519PrivateKey::sign(std::string_view message) const {
  return sign(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
}

Ed25519PrivateKey::PublicKey Ed25519PrivateKey::public_key() const {
  PublicKey out{};
  std::size_t length = out.size();
  if (EVP_PKEY_get_raw_public_key(key_.get(), out.data(), &length) != 1 || length != out.size()) std::abort();
  return out;
}

}  // namespace quillbay
