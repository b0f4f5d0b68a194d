#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "support/test_certificate.hpp"

namespace quillbay::testing {

using TlsServerStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
// What the server does on a connection once it has read the request.
using TlsAnswer = std::function<boost::asio::awaitable<void>(TlsServerStream&)>;

// A TLS server on 127.0.0.1 with a certificate of the build's test set
// (certs/<name>.pem and certs/<name>-key.pem) or one made by the test. It
// reads one HTTP request per connection, records it, writes `response` as
// raw bytes and closes; with an empty response it stays silent and keeps the
// connection open. Given an answer instead, it runs that on the connection.
class TlsServer {
 public:
  TlsServer(const std::string& certificate_name, std::string response);
  TlsServer(const std::string& certificate_name, TlsAnswer answer);
  TlsServer(const TlsIdentity& identity, std::string response);
  ~TlsServer();

  unsigned short port() const { return port_; }
  std::vector<std::string> requests() const;
  int connections() const { return connections_.load(); }

 private:
  explicit TlsServer(TlsAnswer answer);
  void start();
  void record(std::string request);

  boost::asio::io_context io_;
  boost::asio::ssl::context tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  TlsAnswer answer_;
  unsigned short port_ = 0;
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// The answer that writes `raw` and closes; silence for an empty text.
TlsAnswer raw_answer(std::string raw);

}  // namespace quillbay::testing
