#include "support/test_certificate.hpp"

#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "support/temp_dir.hpp"

namespace quillbay::testing {
namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509, X509_free>>;

void check(bool ok, const char* what) {
  if (!ok) {
    throw std::runtime_error(std::string("test certificate: ") + what);
  }
}

Bio read_bio(const std::string& text) { return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

std::string pem_of(int (*write)(BIO*, void*), void* object) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(bio && write(bio.get(), object) == 1, "PEM write");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

void add_extension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  check(extension != nullptr, "extension");
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

}  // namespace

TlsIdentity issue_test_certificate(const std::string& common_name, const std::vector<std::string>& alt_names) {
  // The BIOs read the texts in place.
  const std::string ca_pem = read_text_file(cert_path("dev-ca.pem"));
  const std::string ca_key_pem = read_text_file(cert_path("dev-ca-key.pem"));
  auto ca_bio = read_bio(ca_pem);
  Certificate ca(PEM_read_bio_X509(ca_bio.get(), nullptr, nullptr, nullptr));
  auto ca_key_bio = read_bio(ca_key_pem);
  Key ca_key(PEM_read_bio_PrivateKey(ca_key_bio.get(), nullptr, nullptr, nullptr));
  check(ca && ca_key, "development CA");

  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  Certificate certificate(X509_new());
  X509* cert = certificate.get();
  check(X509_set_version(cert, 2) == 1, "version");
  std::random_device random;
  ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(random() & 0x7fffffff));
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  check(X509_set_issuer_name(cert, X509_get_subject_name(ca.get())) == 1, "issuer");
  check(X509_set_pubkey(cert, key.get()) == 1, "public key");
  add_extension(cert, ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert, ca.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(cert, ca.get(), NID_ext_key_usage, "serverAuth");
  add_extension(cert, ca.get(), NID_authority_key_identifier, "keyid");
  if (!alt_names.empty()) {
    std::string names;
    for (const auto& name : alt_names) {
      names += (names.empty() ? "" : ",") + name;
    }
    add_extension(cert, ca.get(), NID_subject_alt_name, names);
  }
  check(X509_sign(cert, ca_key.get(), EVP_sha256()) > 0, "signature");

  TlsIdentity identity;
  identity.certificate =
      pem_of([](BIO* bio, void* object) { return PEM_write_bio_X509(bio, static_cast<X509*>(object)); }, cert);
  identity.key = pem_of(
      [](BIO* bio, void* object) {
        return PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(object), nullptr, nullptr, 0, nullptr, nullptr);
      },
      key.get());
  return identity;
}

}  // namespace quillbay::testing
