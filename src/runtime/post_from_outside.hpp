#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/post.hpp>

namespace quillbay {

// Posts `f` to `executor` from a thread that need not be one of its own.
// Asio still signals the executor's queue after another thread may have
// taken `f` from it, so `f` waits until this thread is done with the
// executor: its owner may then destroy it as soon as `f` has run.
template <class Executor, class F>
void post_from_outside(Executor executor, F&& f) {
  auto handoff = std::make_shared<std::mutex>();
  std::unique_lock posting(*handoff);
  {
    // Gone before the unlock: a strand's copy reaches into its context.
    Executor target = std::move(executor);
    boost::asio::post(target, [handoff, f = std::forward<F>(f)]() mutable {
      { std::lock_guard posted(*handoff); }
      std::move(f)();
    });
  }
  posting.unlock();
}

}  // namespace quillbay
