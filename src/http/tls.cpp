#include "http/tls.hpp"

#include <string>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <boost/asio/ip/address.hpp>

#include "http/built_in.hpp"

namespace quillbay {
namespace {

std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) {
    return "unknown error";
  }
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

// Adds every certificate of a PEM text to `store`; answers how many.
Result<int> add_certificates(X509_STORE* store, std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) {
    return failure(openssl_error_text());
  }
  int count = 0;
  for (;;) {
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (certificate == nullptr) {
      break;
    }
    const int added = X509_STORE_add_cert(store, certificate);
    X509_free(certificate);
    if (added != 1) {
      // The same root given twice is not an error.
      const unsigned long code = ERR_peek_last_error();
      if (ERR_GET_REASON(code) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
        BIO_free(bio);
        return failure(openssl_error_text());
      }
    }
    ++count;
  }
  // The loop ends on "no start line" once the text holds no further block;
  // anything else is a damaged certificate.
  const unsigned long code = ERR_peek_last_error();
  BIO_free(bio);
  if (code != 0 && !(ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE)) {
    return failure(openssl_error_text());
  }
  ERR_clear_error();
  return count;
}

}  // namespace

VoidResult configure_tls_client_context(boost::asio::ssl::context& context, std::string_view extra_root_certificates) {
  SSL_CTX* ctx = context.native_handle();
  ERR_clear_error();
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) {
    return failure("Could not create the certificate store: " + openssl_error_text());
  }
  auto roots = add_certificates(store, embedded_root_certificates());
  if (!roots) {
    X509_STORE_free(store);
    return failure("Could not load the built-in root certificates: " + roots.error());
  }
  if (!extra_root_certificates.empty()) {
    auto extra = add_certificates(store, extra_root_certificates);
    if (!extra || *extra == 0) {
      X509_STORE_free(store);
      return failure("Could not load the extra root certificates: " +
                     (extra ? std::string("no certificate found") : extra.error()));
    }
  }
  // Replaces (and frees) the context's own empty store.
  SSL_CTX_set_cert_store(ctx, store);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return {};
}

Result<std::shared_ptr<boost::asio::ssl::context>> create_tls_client_context(std::string_view extra_root_certificates) {
  auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  if (auto configured = configure_tls_client_context(*context, extra_root_certificates); !configured) {
    return failure(configured.error());
  }
  return context;
}

VoidResult prepare_tls_connection(SSL* ssl, std::string_view host) {
  const std::string name(host);
  if (name.empty() || name.find('\0') != std::string::npos) {
    return failure("invalid host name for TLS");
  }
  boost::system::error_code ec;
  boost::asio::ip::make_address(name, ec);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // Never the subject's common name, which OpenSSL falls back to when the
  // certificate has no DNS name.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  if (!ec) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
      return failure("could not set the TLS address check: " + openssl_error_text());
    }
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
    return failure("could not set the TLS server name: " + openssl_error_text());
  }
  if (SSL_set1_host(ssl, name.c_str()) != 1) {
    return failure("could not set the TLS host check: " + openssl_error_text());
  }
  return {};
}

std::string tls_verification_failure(const SSL* ssl) {
  const long result = SSL_get_verify_result(ssl);
  if (result == X509_V_OK) {
    return {};
  }
  return X509_verify_cert_error_string(result);
}

}  // namespace quillbay
