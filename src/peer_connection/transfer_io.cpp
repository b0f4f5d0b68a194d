#include "peer_connection/transfer_io.hpp"

#include <cerrno>

#include <unistd.h>

namespace quillbay {

std::string UniqueFd::reset() {
  if (fd_ < 0) {
    return {};
  }
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) {
    return os_error_text(errno);
  }
  return {};
}

ReadOutcome read_full(int fd, std::span<std::uint8_t> buffer) {
  ReadOutcome out;
  while (out.count < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + out.count, buffer.size() - out.count);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      out.error = errno;
      break;
    }
    if (n == 0) {
      break;
    }
    out.count += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace quillbay
