#pragma once

#include <chrono>
#include <future>
#include <thread>

#include "webrtc/thread/network_thread.hpp"

namespace quillbay::testing {

// Runs `work` on the network thread, where the transport's layers live, and
// waits for its result.
template <class F>
auto on_network(F work) {
  std::packaged_task<decltype(work())()> task(std::move(work));
  auto done = task.get_future();
  webrtc_detail::NetworkThread::instance().post([&task] { task(); });
  return done.get();
}

// Whether `condition`, looked at on the network thread, holds within the
// tests' network limit.
template <class F>
bool eventually_on_network(F condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!on_network(condition)) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace quillbay::testing
