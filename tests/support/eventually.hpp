#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace quillbay::testing {

// How long a test waits for something that goes over the network: long
// enough for a loaded machine, where a datagram that was dropped is sent
// again only after a back-off that doubles each time.
inline constexpr std::chrono::milliseconds network_wait = std::chrono::seconds(120);

// Polls `ready` every 2 ms until it holds or `timeout` passes; answers its
// last value.
inline bool eventually(const std::function<bool()>& ready,
                       std::chrono::steady_clock::duration timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return ready();
}

}  // namespace quillbay::testing
