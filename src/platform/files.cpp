#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <cerrno>
#include <random>
#include <system_error>

namespace quillbay {

std::string os_error_text(int error_number) { return std::system_category().message(error_number); }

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
      if (errno == EINTR) continue;
      return os_error_text(errno);
    }
    if (n == 0) return std::string("failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure(os_error_text(errno));
  std::string contents;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      return failure(os_error_text(saved));
    }
    if (n == 0) break;
    contents.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return contents;
}

namespace {

std::string random_suffix() {
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  static const char* digits = "0123456789abcdef";
  std::string s;
  std::uint64_t bits = engine();
  for (int i = 0; i < 12; ++i, bits >>= 4) s += digits[bits & 15];
  return s;
}

}  // namespace

VoidResult write_file_atomically(const std::filesystem::path& path, std::string_view contents) {
  const std::filesystem::path folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  std::filesystem::path temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temporary = folder / ("." + path.filename().string() + ".tmp-" + random_suffix());
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return failure(os_error_text(errno));
  }
  if (fd < 0) return failure(os_error_text(EEXIST));

  std::optional<std::string> error =
      write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(contents.data()), contents.size()));
  if (!error && ::fsync(fd) != 0) error = os_error_text(errno);
  if (::close(fd) != 0 && !error) error = os_error_text(errno);
  if (!error && ::rename(temporary.c_str(), path.c_str()) != 0) error = os_error_text(errno);
  if (error) {
    ::unlink(temporary.c_str());
    return failure(std::move(*error));
  }
  // Make the rename itself durable.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

Result<FreeSpace> available_space(const std::filesystem::path& folder) {
  std::filesystem::path at = folder;
  for (;;) {
    struct statvfs st {};
    struct stat where {};
    if (::statvfs(at.c_str(), &st) == 0 && ::stat(at.c_str(), &where) == 0) {
      const std::uint64_t blocks = st.f_bavail;
      const std::uint64_t block_size = st.f_frsize;
      const bool overflows = block_size != 0 && blocks > UINT64_MAX / block_size;
      return FreeSpace{overflows ? UINT64_MAX : blocks * block_size, static_cast<std::uint64_t>(where.st_dev)};
    }
    const int error = errno;
    auto parent = at.parent_path();
    if (parent.empty()) {
      parent = ".";
    }
    if (error != ENOENT || parent == at) {
      return failure(os_error_text(error));
    }
    at = std::move(parent);
  }
}

}  // namespace quillbay
