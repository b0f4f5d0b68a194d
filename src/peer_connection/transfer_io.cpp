#include "peer_connection/transfer_io.hpp"

#include <cerrno>
#include <cstdio>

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

namespace {
void write_line(std::FILE* stream, std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}
}  // namespace

void log_line_out(std::string_view line) { write_line(stdout, line); }
void log_line_err(std::string_view line) { write_line(stderr, line); }

}  // namespace quillbay
