#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "http/support/files.hpp"

namespace quillbay::testing {

// A TLS server on 127.0.0.1 with a certificate of the build's test set
// (certs/<name>.pem and certs/<name>-key.pem). It reads one HTTP request per
// connection, records it, writes `response` as raw bytes and closes; with an
// empty response it stays silent and keeps the connection open.
class TlsServer {
 public:
  TlsServer(const std::string& certificate_name, std::string response);
  ~TlsServer();

  unsigned short port() const { return port_; }
  std::vector<std::string> requests() const;
  int connections() const { return connections_.load(); }

 private:
  void record(std::string request);

  boost::asio::io_context io_;
  boost::asio::ssl::context tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string response_;
  unsigned short port_ = 0;
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace quillbay::testing
