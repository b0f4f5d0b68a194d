#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace quillbay {

// An Ed25519 private key (the 32-byte secret with its public key).
class Ed25519PrivateKey {
 public:
  using Signature = std::array<std::uint8_t, 64>;
  using PublicKey = std::array<std::uint8_t, 32>;

  static Result<Ed25519PrivateKey> generate();
  // Decodes "-----BEGIN PRIVATE KEY-----" PKCS#8 PEM text holding an Ed25519
  // key. Fails with the decoder's text.
  static Result<Ed25519PrivateKey> from_pkcs8_pem(std::string_view pem);

  // The PKCS#8 PEM text ("-----BEGIN PRIVATE KEY-----").
  std::string to_pkcs8_pem() const;
  // The 64-byte deterministic signature of `message`.
  Signature sign(std::span<const std::uint8_t> message) const;
  Signature sign(std::string_view message) const;
  PublicKey public_key() const;

  EVP_PKEY* native() const { return key_.get(); }

 private:
  struct Free {
    void operator()(EVP_PKEY* key) const;
  };
  explicit Ed25519PrivateKey(EVP_PKEY* key) : key_(key) {}
  std::unique_ptr<EVP_PKEY, Free> key_;
};

}  // namespace quillbay
