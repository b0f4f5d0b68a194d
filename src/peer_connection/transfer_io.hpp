#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/files.hpp"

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

// One whole line on standard output or standard error.
void log_line_out(std::string_view line);
void log_line_err(std::string_view line);

// The cause text of a blocking task that failed itself.
inline constexpr std::string_view BACKGROUND_TASK_FAILED = "background task failed";

}  // namespace quillbay
