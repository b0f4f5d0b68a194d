#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/result.hpp"

namespace quillbay {

// Makes `context` a TLS client context that verifies every peer against the
// embedded roots plus `extra_root_certificates` (PEM text, may be empty) and
// nothing else: OpenSSL's default locations are never loaded.
VoidResult configure_tls_client_context(boost::asio::ssl::context& context, std::string_view extra_root_certificates);

Result<std::shared_ptr<boost::asio::ssl::context>> create_tls_client_context(std::string_view extra_root_certificates);

// Before the handshake of one connection: sends SNI for a host name (not for
// an IP literal) and makes verification check the certificate against `host`.
VoidResult prepare_tls_connection(SSL* ssl, std::string_view host);

// After a failed handshake: why the peer's certificate was refused, or an
// empty text when verification was not the cause.
std::string tls_verification_failure(const SSL* ssl);

// Resolves `host`, connects `socket` (the lowest layer of `stream`) to `port`
// and makes `stream`'s handshake as a client that verifies `host`. Fails with
// the client's description, naming the server as `where`.
template <class TlsStream>
boost::asio::awaitable<VoidResult> connect_tls(TlsStream& stream, boost::asio::ip::tcp::socket& socket,
                                               const std::string& host, const std::string& port,
                                               const std::string& where) {
  namespace asio = boost::asio;
  constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
  asio::ip::tcp::resolver resolver(socket.get_executor());
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(host, port, use_tuple);
  if (resolve_error) {
    co_return failure("could not resolve " + host + ": " + resolve_error.message());
  }
  if (auto prepared = prepare_tls_connection(stream.native_handle(), host); !prepared) {
    co_return failure(prepared.error());
  }
  auto [connect_error, endpoint] = co_await asio::async_connect(socket, endpoints, use_tuple);
  if (connect_error) {
    co_return failure("could not connect to " + where + ": " + connect_error.message());
  }
  auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::client, use_tuple);
  if (handshake_error) {
    const std::string reason = tls_verification_failure(stream.native_handle());
    co_return failure("TLS handshake with " + where +
                      " failed: " + (reason.empty() ? handshake_error.message() : "certificate refused: " + reason));
  }
  co_return VoidResult{};
}

}  // namespace quillbay
