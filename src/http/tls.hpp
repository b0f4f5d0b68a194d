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
// an IP literal) and makes verification check the certificate against `host`,
// by its subjectAltName only: a certificate without one names no host.
VoidResult prepare_tls_connection(SSL* ssl, std::string_view host);

// After a failed handshake: why the peer's certificate was refused, or an
// empty text when verification was not the cause.
std::string tls_verification_failure(const SSL* ssl);

// Sends each write at once: without it, Nagle's algorithm holds a small
// write (the request after the TLS handshake's last flight, a relayed
// candidate after an offer) until the one before it is acknowledged, a
// round trip. A socket that refuses keeps working as before, only slower.
inline void send_writes_at_once(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
}

// Resolves `host` and connects `socket` to `port`, sending writes at once.
// Fails with the client's description, naming the server as `where`. No
// time limit of its own.
inline boost::asio::awaitable<VoidResult> connect_socket(boost::asio::ip::tcp::socket& socket, const std::string& host,
                                                         const std::string& port, const std::string& where) {
  namespace asio = boost::asio;
  constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
  asio::ip::tcp::resolver resolver(socket.get_executor());
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(host, port, use_tuple);
  if (resolve_error) {
    co_return failure("could not resolve " + host + ": " + resolve_error.message());
  }
  auto [connect_error, endpoint] = co_await asio::async_connect(socket, endpoints, use_tuple);
  if (connect_error) {
    co_return failure("could not connect to " + where + ": " + connect_error.message());
  }
  send_writes_at_once(socket);
  co_return VoidResult{};
}

// Makes `stream`'s handshake, on a connected socket, as a client that
// verifies `host`.
template <class TlsStream>
boost::asio::awaitable<VoidResult> handshake_tls(TlsStream& stream, const std::string& host, const std::string& where) {
  namespace asio = boost::asio;
  constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
  if (auto prepared = prepare_tls_connection(stream.native_handle(), host); !prepared) {
    co_return failure(prepared.error());
  }
  auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::client, use_tuple);
  if (handshake_error) {
    const std::string reason = tls_verification_failure(stream.native_handle());
    co_return failure("TLS handshake with " + where +
                      " failed: " + (reason.empty() ? handshake_error.message() : "certificate refused: " + reason));
  }
  co_return VoidResult{};
}

// connect_socket on the lowest layer of `stream`, then handshake_tls.
template <class TlsStream>
boost::asio::awaitable<VoidResult> connect_tls(TlsStream& stream, boost::asio::ip::tcp::socket& socket,
                                               const std::string& host, const std::string& port,
                                               const std::string& where) {
  if (auto connected = co_await connect_socket(socket, host, port, where); !connected) {
    co_return connected;
  }
  co_return co_await handshake_tls(stream, host, where);
}

}  // namespace quillbay
