// The network thread's timer, as the DTLS retransmissions (a one-shot set
// again from its own callback) and the consent check (a repeating one that
// its callback may cancel) use it, and the deadline the SCTP pacer sets.
#include <chrono>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "webrtc/support/on_network.hpp"
#include "webrtc/thread/network_thread.hpp"

namespace quillbay::webrtc_detail {
namespace {

using namespace std::chrono_literals;
using testing::eventually_on_network;
using testing::on_network;

class NetworkTimerTest : public ::testing::Test {
 protected:
  // A one-shot that fires well after everything the timers under test were
  // set to do: once it has, what was cancelled had its chance, and waiting
  // for it shows that it did not fire.
  void mark_later() {
    later_.start_once(50ms, [this] { later_fired_ = true; });
  }
  void wait_for_later() {
    ASSERT_TRUE(eventually_on_network([this] { return later_fired_; }));
  }

  NetworkTimer timer;
  int fired = 0;

 private:
  NetworkTimer later_;
  bool later_fired_ = false;
};

TEST_F(NetworkTimerTest, AOneShotStartedAgainFromItsCallbackFiresAgain) {
  std::function<void()> fire = [&] {
    if (++fired < 3) {
      timer.start_once(1ms, fire);
    }
  };
  on_network([&] { timer.start_once(1ms, fire); });
  ASSERT_TRUE(eventually_on_network([&] { return fired == 3; }));
  EXPECT_FALSE(on_network([&] { return timer.active(); }));
}

TEST_F(NetworkTimerTest, ARepeatingOneCancelledFromItsCallbackStops) {
  on_network([&] {
    timer.start_every(1ms, [&] {
      if (++fired == 3) {
        timer.cancel();
        mark_later();
      }
    });
  });
  wait_for_later();
  EXPECT_EQ(on_network([&] { return fired; }), 3);
  EXPECT_FALSE(on_network([&] { return timer.active(); }));
}

TEST_F(NetworkTimerTest, WhatWasSetIsDroppedByDestroyingOrStartingAgain) {
  auto destroyed = std::make_unique<NetworkTimer>();
  bool dropped_fired = false;
  on_network([&] {
    destroyed->start_once(1ms, [&] { dropped_fired = true; });
    destroyed.reset();
    timer.start_once(1ms, [&] { dropped_fired = true; });
    timer.start_once(1ms, [&] { ++fired; });
    mark_later();
  });
  wait_for_later();
  EXPECT_EQ(on_network([&] { return fired; }), 1);
  EXPECT_FALSE(on_network([&] { return dropped_fired; }));
}

TEST_F(NetworkTimerTest, ADeadlineFiresOnceNotBeforeItsTimeAndCanBeMovedOrCancelled) {
  gint64 deadline = 0;
  gint64 fired_at = 0;
  bool cancelled_fired = false;
  NetworkTimer cancelled;
  on_network([&] {
    const gint64 now = g_get_monotonic_time();
    cancelled.start_at(now + 1000, [&] { cancelled_fired = true; });
    cancelled.cancel();
    // Moved: only the later deadline counts.
    timer.start_at(now + 1000, [&] { ++fired; });
    deadline = now + 3000;
    timer.start_at(deadline, [&] {
      ++fired;
      fired_at = g_get_monotonic_time();
      mark_later();
    });
  });
  wait_for_later();
  on_network([&] {
    EXPECT_EQ(fired, 1);
    EXPECT_GE(fired_at, deadline);
    EXPECT_FALSE(cancelled_fired);
    EXPECT_FALSE(timer.active());
  });
}

}  // namespace
}  // namespace quillbay::webrtc_detail
