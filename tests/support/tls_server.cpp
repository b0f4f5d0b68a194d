#include "support/tls_server.hpp"

#include <fstream>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace quillbay::testing {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TlsAnswer raw_answer(std::string raw) {
  return [raw = std::move(raw)](TlsServerStream& stream) -> asio::awaitable<void> {
    constexpr auto token = asio::as_tuple(asio::use_awaitable);
    if (raw.empty()) {
      // Silent: hold the connection until the server goes away.
      asio::steady_timer forever(stream.get_executor(), std::chrono::hours(24));
      co_await forever.async_wait(token);
      co_return;
    }
    co_await asio::async_write(stream, asio::buffer(raw), token);
    boost::system::error_code ignored;
    stream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    stream.next_layer().close(ignored);
  };
}

TlsServer::TlsServer(TlsAnswer answer)
    : tls_(asio::ssl::context::tls_server),
      acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      answer_(std::move(answer)) {
  port_ = acceptor_.local_endpoint().port();
}

TlsServer::TlsServer(const std::string& certificate_name, std::string response)
    : TlsServer(certificate_name, raw_answer(std::move(response))) {}

TlsServer::TlsServer(const std::string& certificate_name, TlsAnswer answer) : TlsServer(std::move(answer)) {
  tls_.use_certificate_chain_file(cert_path(certificate_name + ".pem"));
  tls_.use_private_key_file(cert_path(certificate_name + "-key.pem"), asio::ssl::context::pem);
  start();
}

TlsServer::TlsServer(const TlsIdentity& identity, std::string response) : TlsServer(raw_answer(std::move(response))) {
  tls_.use_certificate_chain(asio::buffer(identity.certificate));
  tls_.use_private_key(asio::buffer(identity.key), asio::ssl::context::pem);
  start();
}

void TlsServer::start() {
  asio::co_spawn(
      io_,
      [this]() -> asio::awaitable<void> {
        for (;;) {
          auto [accept_error, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
          if (accept_error) {
            co_return;
          }
          ++connections_;
          asio::co_spawn(
              io_,
              [this, socket = std::move(socket)]() mutable -> asio::awaitable<void> {
                auto stream = std::make_shared<TlsServerStream>(std::move(socket), tls_);
                constexpr auto token = asio::as_tuple(asio::use_awaitable);
                auto [handshake_error] = co_await stream->async_handshake(asio::ssl::stream_base::server, token);
                if (handshake_error) {
                  co_return;
                }
                asio::streambuf buffer;
                auto [read_error, header_size] = co_await asio::async_read_until(*stream, buffer, "\r\n\r\n", token);
                if (read_error) {
                  co_return;
                }
                std::string request(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
                std::size_t length = 0;
                const auto at = request.find("\r\ncontent-length: ");
                const auto at_upper = request.find("\r\nContent-Length: ");
                const auto found = at != std::string::npos ? at : at_upper;
                if (found != std::string::npos) {
                  length = std::stoul(request.substr(found + 18));
                }
                const std::size_t have = request.size() - header_size;
                if (have < length) {
                  co_await asio::async_read(*stream, buffer, asio::transfer_exactly(length - have), token);
                  request.assign(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
                }
                record(request);
                co_await answer_(*stream);
              },
              asio::detached);
        }
      },
      asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

TlsServer::~TlsServer() {
  io_.stop();
  if (thread_.joinable()) {
    thread_.join();
  }
}

void TlsServer::record(std::string request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(request));
}

std::vector<std::string> TlsServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace quillbay::testing
