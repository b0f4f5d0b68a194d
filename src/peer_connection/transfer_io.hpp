#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>

#include "base/result.hpp"
#include "platform/files.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"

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

// Starts `f` on the blocking pool at once; its result comes through the
// returned receiver, which yields RecvError::closed when `f` threw. Lets a
// caller go on while the file work runs, and wait for it later.
template <class F>
OneshotReceiver<std::invoke_result_t<F&>> start_blocking(F f) {
  using R = std::invoke_result_t<F&>;
  auto [sender, receiver] = make_oneshot<R>();
  boost::asio::post(blocking_pool(), [f = std::move(f), sender = std::move(sender)]() mutable {
    std::optional<R> result;
    try {
      result.emplace(f());
    } catch (...) {
      // The dropped sender tells the waiting side.
    }
    if (result) {
      sender.send(std::move(*result));
    }
  });
  return std::move(receiver);
}

// The cause text of a blocking task that failed itself.
inline constexpr std::string_view BACKGROUND_TASK_FAILED = "background task failed";

// Runs `f` on the blocking pool as run_blocking does; fails with
// BACKGROUND_TASK_FAILED when `f` throws.
template <class F>
boost::asio::awaitable<Result<std::invoke_result_t<F&>>> run_file_job(F f) {
  try {
    co_return co_await run_blocking(std::move(f));
  } catch (...) {
    co_return failure(std::string(BACKGROUND_TASK_FAILED));
  }
}

// The error text of a file job that answers one, or of the job itself.
inline std::optional<std::string> job_error(Result<std::optional<std::string>> outcome) {
  return outcome ? std::move(*outcome) : std::optional<std::string>(std::move(outcome.error()));
}

}  // namespace quillbay
