#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "records/signing_key.hpp"
#include "text/encoding.hpp"

namespace quillbay::testing {
namespace {

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  const std::string bytes = text::from_hex(hex).value();
  return {bytes.begin(), bytes.end()};
}

std::string to_pem(const std::vector<std::uint8_t>& der) {
  return "-----BEGIN PRIVATE KEY-----\n" + text::to_base64(der) + "\n-----END PRIVATE KEY-----\n";
}

// RFC 8032, section 7.1, test 1.
const char* seed_hex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const char* public_hex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const char* signature_hex =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2465"
    "5141438e7a100b";

TEST(Ed25519PrivateKey, DecodesPkcs8AndSignsAsRfc8032) {
  std::vector<std::uint8_t> der = from_hex("302e020100300506032b657004220420");
  auto seed = from_hex(seed_hex);
  der.insert(der.end(), seed.begin(), seed.end());

  auto key = Ed25519PrivateKey::from_pkcs8_pem(to_pem(der));
  ASSERT_TRUE(key) << key.error();
  auto pub = key->public_key();
  EXPECT_EQ(std::vector<std::uint8_t>(pub.begin(), pub.end()), from_hex(public_hex));
  auto sig = key->sign(std::string_view());
  EXPECT_EQ(std::vector<std::uint8_t>(sig.begin(), sig.end()), from_hex(signature_hex));

  // Our own PEM text is the same PKCS#8 form and reads back as the same key.
  std::string pem = key->to_pkcs8_pem();
  EXPECT_EQ(pem, to_pem(der));
  EXPECT_EQ(Ed25519PrivateKey::from_pkcs8_pem(pem)->public_key(), pub);
}

TEST(Ed25519PrivateKey, GeneratedKeysDifferAndRoundTrip) {
  auto a = Ed25519PrivateKey::generate();
  auto b = Ed25519PrivateKey::generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->public_key(), b->public_key());
  auto again = Ed25519PrivateKey::from_pkcs8_pem(a->to_pkcs8_pem());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->sign(std::string_view("message")), a->sign(std::string_view("message")));
}

TEST(Ed25519PrivateKey, RefusesTextThatIsNotAnEd25519Pkcs8Key) {
  EVP_PKEY* x25519 = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  ASSERT_NE(x25519, nullptr);
  unsigned char* der = nullptr;
  int length = i2d_PrivateKey(x25519, &der);
  std::string x25519_pem = to_pem(std::vector<std::uint8_t>(der, der + length));
  OPENSSL_free(der);
  EVP_PKEY_free(x25519);

  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"", "the text is not PEM-encoded"},
      {"not a key", "the text is not PEM-encoded"},
      {"-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n",
       "unexpected PEM label `RSA PRIVATE KEY`, expected `PRIVATE KEY`"},
      {"-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEI\n-----END PRIVATE KEY-----\n",
       "the text is not PEM-encoded"},
      {"-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", "invalid PKCS#8 private key"},
      {x25519_pem, "the private key is not an Ed25519 key"},
  };
  for (const auto& c : cases) {
    auto r = Ed25519PrivateKey::from_pkcs8_pem(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.expected) << "text: " << c.text;
  }
}

}  // namespace
}  // namespace quillbay::testing
