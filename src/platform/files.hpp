#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace quillbay {

// An owned POSIX file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now; the error text of a failed close, or empty.
  std::string reset();

 private:
  int fd_ = -1;
};

// Reads until `buffer` is full or the file ends (retrying interrupted and
// partial reads): the bytes read, and the errno of a read that failed after
// them (0 when none did). Fewer bytes than asked without an error means the
// end of the file.
struct ReadOutcome {
  std::size_t count = 0;
  int error = 0;
};
ReadOutcome read_full(int fd, std::span<std::uint8_t> buffer);

// The operating system's text for an error number ("No such file or directory").
std::string os_error_text(int error_number);

// Writes every byte of `bytes` to `fd`, retrying interrupted and partial
// writes (a write that takes none is an error). The error text on failure.
std::optional<std::string> write_all(int fd, std::span<const std::uint8_t> bytes);

// Reads a whole file; fails with the operating system's error text.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// Replaces `path` with `contents` in one step: the text goes to a new
// temporary file in the same folder, is flushed to disk and then renamed
// over `path`, so readers see the old file or the new one, never a part.
// The temporary file is removed on failure. Fails with the operating
// system's error text.
VoidResult write_file_atomically(const std::filesystem::path& path, std::string_view contents);

// The free space of the file system that holds a folder, or its nearest
// existing parent while the folder does not exist yet: the bytes that an
// unprivileged writer may still put there (f_bavail * f_frsize), and which
// file system that is (st_dev).
struct FreeSpace {
  std::uint64_t bytes = 0;
  std::uint64_t file_system = 0;
};

// The free space at `folder`; fails with the operating system's error text
// for anything but a missing folder. Blocking.
Result<FreeSpace> available_space(const std::filesystem::path& folder);

}  // namespace quillbay
