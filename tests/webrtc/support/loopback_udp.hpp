#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace quillbay::testing {

inline sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A UDP socket on 127.0.0.1, unconnected, as the agent's are.
class LoopbackUdpSocket {
 public:
  // Binding port 0 lets the kernel choose a free port, and port() reads back which one it chose.
  LoopbackUdpSocket() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
    const sockaddr_in any_port = loopback(0);
    bind(fd_, reinterpret_cast<const sockaddr*>(&any_port), sizeof any_port);
  }
  ~LoopbackUdpSocket() { close(fd_); }
  LoopbackUdpSocket(const LoopbackUdpSocket&) = delete;
  LoopbackUdpSocket& operator=(const LoopbackUdpSocket&) = delete;

  int fd() const { return fd_; }
  std::uint16_t port() const {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size);
    return ntohs(local.sin_port);
  }

 private:
  int fd_;
};

}  // namespace quillbay::testing
