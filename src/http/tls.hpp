#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

#include "runtime/result.hpp"

namespace quillbay {

// Makes `context` a TLS client context that verifies every peer against the
// embedded roots plus `extra_root_certificates` (PEM text, may be empty) and
// nothing else: OpenSSL's default locations are never loaded.
VoidResult configure_tls_client_context(boost::asio::ssl::context& context,
                                        std::string_view extra_root_certificates);

Result<std::shared_ptr<boost::asio::ssl::context>> create_tls_client_context(
    std::string_view extra_root_certificates);

// Before the handshake of one connection: sends SNI for a host name (not for
// an IP literal) and makes verification check the certificate against `host`.
VoidResult prepare_tls_connection(SSL* ssl, std::string_view host);

// After a failed handshake: why the peer's certificate was refused, or an
// empty text when verification was not the cause.
std::string tls_verification_failure(const SSL* ssl);

}  // namespace quillbay
