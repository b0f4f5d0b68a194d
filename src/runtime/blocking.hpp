#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>

#include "base/result.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"

namespace quillbay {

// Starts `f` on the blocking pool at once; its result comes through the
// returned receiver, which yields RecvError::closed when `f` threw. Lets a
// caller go on while the file work runs, and wait for it later.
template <class F>
OneshotReceiver<std::invoke_result_t<F&>> start_blocking(F f) {
  using replacement = std::invoke_result_t<F&>;
  auto [sender, receiver] = make_oneshot<replacement>();
  boost::asio::post(blocking_pool(), [f = std::move(f), sender = std::move(sender)]() mutable {
    std::optional<replacement> result;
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
inline constexpr std::string_view background_task_failed = "background task failed";

// Runs `f` on the blocking pool as run_blocking does; fails with
// background_task_failed when `f` throws.
template <class F>
boost::asio::awaitable<Result<std::invoke_result_t<F&>>> run_file_job(F f) {
  try {
    co_return co_await run_blocking(std::move(f));
  } catch (...) {
    co_return failure(std::string(background_task_failed));
  }
}

// The error text of a file job that answers one, or of the job itself.
inline std::optional<std::string> job_error(Result<std::optional<std::string>> outcome) {
  return outcome ? std::move(*outcome) : std::optional<std::string>(std::move(outcome.error()));
}

}  // namespace quillbay
