#include "support/socket_options.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace quillbay::testing {

std::vector<bool> no_delay_of_connections_to(std::uint16_t port) {
  // The sockets belong to other threads, which may close one meanwhile: a
  // closed or reused descriptor fails a call or the address check. Raw
  // system calls, so that ThreadSanitizer does not count looking at another
  // thread's descriptor as a race on it.
  std::vector<bool> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    const long fd = std::atol(entry.path().filename().c_str());
    struct stat info {};
    if (::syscall(SYS_fstat, fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
    int type = 0;
    socklen_t size = sizeof type;
    if (::syscall(SYS_getsockopt, fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) continue;
    sockaddr_in peer{};
    socklen_t peer_size = sizeof peer;
    if (::syscall(SYS_getpeername, fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0 ||
        peer.sin_family != AF_INET || peer.sin_addr.s_addr != htonl(INADDR_LOOPBACK) || ntohs(peer.sin_port) != port) {
      continue;
    }
    int no_delay = 0;
    size = sizeof no_delay;
    if (::syscall(SYS_getsockopt, fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, &size) == 0) found.push_back(no_delay != 0);
  }
  return found;
}

}  // namespace quillbay::testing
