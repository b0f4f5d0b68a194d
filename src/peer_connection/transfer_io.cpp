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

std::optional<std::string> write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return os_error_text(errno);
    }
    if (n == 0) {
      return std::string("failed to write whole buffer");
    }
    done += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

}  // namespace quillbay
