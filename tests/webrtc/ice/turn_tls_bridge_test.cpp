#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "support/test_certificate.hpp"
#include "support/tls_server.hpp"
#include "webrtc/ice/turn_tls_bridge.hpp"

namespace quillbay::testing {
namespace {

namespace asio = boost::asio;
using webrtc_detail::TurnTlsBridge;

const std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

void limit_reads(int fd) {
  const timeval limit{20, 0};  // a loaded machine answers far sooner
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

// What comes back through the bridge, from a socket of this process, for
// one request: everything up to the end of the stream.
std::string exchange_through(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), port});
  limit_reads(socket.native_handle());
  asio::write(socket, asio::buffer(request));
  std::string received;
  boost::system::error_code ec;
  asio::read(socket, asio::dynamic_buffer(received), ec);
  return received;
}

// The same from another process: its exit status is 0 when the bridge
// closed the connection without a byte, 1 when something came back.
int foreign_exchange_through(std::uint16_t port) {
  const pid_t child = ::fork();
  if (child == 0) {
    // Only async-signal-safe calls after a fork.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::_exit(2);
    }
    limit_reads(fd);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[64];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    ::_exit(got == 0 || (got < 0 && errno == ECONNRESET) ? 0 : 1);
  }
  int status = -1;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Bridge : public ::testing::Test {
 protected:
  ~Bridge() override {
    io.stop();
    thread.join();
  }

  std::shared_ptr<TurnTlsBridge> open(std::uint16_t server_port) {
    auto bridge = TurnTlsBridge::open(io.get_executor(), {"localhost", server_port});
    EXPECT_TRUE(bridge.has_value()) << bridge.error();
    return *bridge;
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
};

// Only the ICE agent, in this process, may have its bytes carried over the
// device's TLS connection: a connection from another program is closed
// unanswered, and the bridge goes on serving this process.
TEST_F(Bridge, CarriesConnectionsOfThisProcessOnly) {
  TlsServer server("localhost", answer);
  auto bridge = open(server.port());
  EXPECT_EQ(foreign_exchange_through(bridge->port()), 0);
  EXPECT_EQ(server.connections(), 0);
  EXPECT_EQ(exchange_through(bridge->port()), answer);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0], request);
  bridge->close();
}

// The server's certificate must name it in its subjectAltName; one that
// names it in the common name alone is refused, and nothing is carried.
TEST_F(Bridge, TakesTheServerByItsSubjectAltNameOnly) {
  struct Case {
    const char* what;
    std::vector<std::string> alt_names;
    bool carried;
  };
  for (const Case& c : {Case{"alt name", {"DNS:localhost"}, true}, Case{"common name only", {}, false}}) {
    SCOPED_TRACE(c.what);
    TlsServer server(issue_test_certificate("localhost", c.alt_names), answer);
    auto bridge = open(server.port());
    EXPECT_EQ(exchange_through(bridge->port()), c.carried ? answer : "");
    EXPECT_EQ(server.requests().size(), c.carried ? 1u : 0u);
    bridge->close();
  }
}

}  // namespace
}  // namespace quillbay::testing
