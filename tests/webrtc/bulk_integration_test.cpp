#include <algorithm>
#include <atomic>
#include <cstring>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "peer_connection/sha256_stream.hpp"
#include "support/eventually.hpp"
#include "support/private_network.hpp"
#include "webrtc/support/peers.hpp"

namespace quillbay::testing {
namespace {

using namespace std::chrono_literals;

// A pair of connections in this process, negotiated, with the answerer's
// channel arrived and the offerer's open, watched by `opened`.
class Bulk : public ::testing::Test {
 protected:
  void SetUp() override {
    QB_REQUIRE_PRIVATE_NETWORK();
    runtime.start();
    pair = testing::negotiate_pair(runtime, {}, seams());
    ASSERT_TRUE(pair.answerer->channels.wait_for_count(1, network_wait));
    receiving = pair.answerer->channels.values().front();
    opened = testing::ChannelProbe::attach(pair.offerer_channel);
    ASSERT_TRUE(opened->wait_open());
  }

  virtual PeerConnectionTestSeams seams() const { return {}; }

  Runtime runtime{4};
  Pair pair;
  std::shared_ptr<DataChannel> receiving;
  std::shared_ptr<testing::ChannelProbe> opened;
};

// Messages numbered by their first 8 bytes, the rest filled from the number.
void fill_message(std::vector<std::uint8_t>& message, std::uint64_t number) {
  std::fill(message.begin(), message.end(), static_cast<std::uint8_t>(number * 31));
  std::memcpy(message.data(), &number, sizeof number);
}

// The receiving end: counts what arrives, checks the order and hashes it all.
struct Receiver {
  static std::shared_ptr<Receiver> install(DataChannel& channel) {
    auto receiver = std::make_shared<Receiver>();
    channel.on_message([receiver](DataChannelMessage message) -> boost::asio::awaitable<void> {
      std::uint64_t sequence = 0;
      if (message.data.size() >= sizeof sequence) {
        std::memcpy(&sequence, message.data.data(), sizeof sequence);
      }
      if (message.is_string || sequence != receiver->next) {
        receiver->out_of_order = true;
      }
      ++receiver->next;
      receiver->digest.update(message.data);
      receiver->bytes += message.data.size();
      co_return;
    });
    return receiver;
  }

  Sha256Stream digest;
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> out_of_order{false};
};

// 256 MiB in 16 KiB messages: everything arrives in order, each send
// completes only while the sender is at most a few MiB ahead of the
// receiver, and the process's memory stays flat.
TEST_F(Bulk, QuarterGibibyteArrivesInOrderWithFlatMemory) {
  constexpr std::size_t message_size = 16 * 1024;
  constexpr std::size_t message_count = 256 * 1024 * 1024 / message_size;

  auto receiver = Receiver::install(*receiving);

  struct Outcome {
    std::string error;
    std::string digest;
    std::uint64_t max_lead = 0;
    std::size_t rss_after_warmup = 0;
    std::size_t rss_peak = 0;
  };
  auto send_all = [&]() -> boost::asio::awaitable<Outcome> {
    Outcome outcome;
    Sha256Stream digest;
    std::vector<std::uint8_t> message(message_size);
    for (std::uint64_t i = 0; i < message_count; ++i) {
      fill_message(message, i);
      digest.update(message);
      if (auto sent = co_await pair.offerer_channel->send_binary(message); !sent) {
        outcome.error = sent.error();
        co_return outcome;
      }
      const std::uint64_t completed = (i + 1) * message_size;
      outcome.max_lead = std::max<std::uint64_t>(outcome.max_lead, completed - receiver->bytes.load());
      if (i % 1024 == 0) {
        const std::size_t rss = testing::resident_bytes();
        if (i == 2048) {
          outcome.rss_after_warmup = rss;
        }
        outcome.rss_peak = std::max(outcome.rss_peak, rss);
      }
    }
    outcome.digest = digest.finish_hex();
    co_return outcome;
  };
  const auto start = std::chrono::steady_clock::now();
  const Outcome outcome = run_on(runtime, send_all(), 180s);
  ASSERT_EQ(outcome.error, "");
  for (int i = 0; i < 600 && receiver->next.load() < message_count; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(receiver->next.load(), message_count) << "not every message arrived";
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("256 MiB in %.1f s (%.1f MB/s), max lead %.1f MiB, RSS %.1f -> %.1f MiB\n", seconds,
              256.0 * 1024 * 1024 / 1e6 / seconds, outcome.max_lead / 1048576.0, outcome.rss_after_warmup / 1048576.0,
              outcome.rss_peak / 1048576.0);

  EXPECT_FALSE(receiver->out_of_order.load());
  EXPECT_EQ(receiver->digest.finish_hex(), outcome.digest);
  // Without back-pressure the sender runs hundreds of MiB ahead.
  EXPECT_LT(outcome.max_lead, 16u << 20);
  EXPECT_LT(outcome.rss_peak, outcome.rss_after_warmup + (48u << 20));
  testing::close_pair(runtime, pair);
}

// A receiver whose message handler does not return holds the sender: the
// receiving side stops reading, SCTP's window closes, sends stop completing
// after a few MiB and memory stays flat; once the handler goes on, every
// message arrives, in order.
TEST_F(Bulk, StalledReceiverHoldsTheSender) {
  constexpr std::size_t message_size = 16 * 1024;
  constexpr std::uint64_t message_count = 64 * 1024 * 1024 / message_size;
  std::atomic<bool> release{false};
  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> out_of_order{false};
  receiving->on_message([&](DataChannelMessage message) -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (!release) {
      timer.expires_after(5ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    std::uint64_t sequence = 0;
    std::memcpy(&sequence, message.data.data(), sizeof sequence);
    if (sequence != next) {
      out_of_order = true;
    }
    ++next;
  });

  std::atomic<std::uint64_t> sent{0};
  auto send_all = [&]() -> boost::asio::awaitable<std::string> {
    std::vector<std::uint8_t> message(message_size, 0x42);
    for (std::uint64_t i = 0; i < message_count; ++i) {
      std::memcpy(message.data(), &i, sizeof i);
      if (auto result = co_await pair.offerer_channel->send_binary(message); !result) {
        co_return result.error();
      }
      ++sent;
    }
    co_return "";
  };
  const std::size_t rss_before = testing::resident_bytes();
  auto sending = boost::asio::co_spawn(runtime.executor(), send_all(), boost::asio::use_future);
  std::this_thread::sleep_for(1500ms);
  const std::uint64_t held_at = sent.load();
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(sent.load(), held_at) << "the sender kept going";
  EXPECT_LT(held_at * message_size, 16u << 20);
  EXPECT_LT(testing::resident_bytes(), rss_before + (24u << 20));
  std::printf("held after %.1f MiB; RSS %.1f -> %.1f MiB\n", held_at * message_size / 1048576.0, rss_before / 1048576.0,
              testing::resident_bytes() / 1048576.0);

  release = true;
  ASSERT_EQ(sending.wait_for(120s), std::future_status::ready);
  EXPECT_EQ(sending.get(), "");
  for (int i = 0; i < 600 && next.load() < message_count; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(next.load(), message_count);
  EXPECT_FALSE(out_of_order.load());
  testing::close_pair(runtime, pair);
}

// Both agents send their keepalives as binding requests, and an agent fails
// the connection when none of its requests has been answered for 50 s. A
// transfer at a steady pace for longer than that, through the GRO receive
// path (or, linked without it, the agent's own read), keeps the connection:
// every request and every answer reaches the agent.
class KeepaliveBulk : public Bulk {
 protected:
  PeerConnectionTestSeams seams() const override { return {.keepalive_conncheck = true}; }
};

TEST_F(KeepaliveBulk, PacedTransferLongerThanAMinuteStaysConnected) {
  constexpr auto duration = 65s;
  // 16 messages of 16 KiB every 50 ms: about 5 MiB/s, some 330 MiB in all.
  constexpr std::size_t message_size = 16 * 1024;
  constexpr int messages_per_tick = 16;
  constexpr auto tick = 50ms;
  auto receiver = Receiver::install(*receiving);

  struct Outcome {
    std::string error;
    std::string digest;
    std::uint64_t count = 0;
  };
  auto send_paced = [&]() -> boost::asio::awaitable<Outcome> {
    Outcome outcome;
    Sha256Stream digest;
    std::vector<std::uint8_t> message(message_size);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    const auto start = std::chrono::steady_clock::now();
    for (auto next = start; std::chrono::steady_clock::now() - start < duration;) {
      for (int k = 0; k < messages_per_tick; ++k, ++outcome.count) {
        fill_message(message, outcome.count);
        digest.update(message);
        if (auto sent = co_await pair.offerer_channel->send_binary(message); !sent) {
          outcome.error = sent.error();
          co_return outcome;
        }
      }
      next += tick;
      timer.expires_at(next);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    outcome.digest = digest.finish_hex();
    co_return outcome;
  };
  const Outcome outcome = run_on(runtime, send_paced(), duration + network_wait);
  ASSERT_EQ(outcome.error, "");
  ASSERT_TRUE(testing::eventually([&] { return receiver->next.load() == outcome.count; }, network_wait))
      << "not every message arrived";
  EXPECT_FALSE(receiver->out_of_order.load());
  EXPECT_EQ(receiver->digest.finish_hex(), outcome.digest);
  for (auto* peer : {pair.offerer.get(), pair.answerer.get()}) {
    EXPECT_EQ(std::ranges::count(peer->states.values(), RtcPeerConnectionState::failed), 0) << peer->name;
    EXPECT_EQ(std::ranges::count(peer->ice_states.values(), IceConnectionState::failed), 0) << peer->name;
  }
  EXPECT_EQ(opened->count("close"), 0);
  std::printf("%.0f MiB in %lld s\n", outcome.count * message_size / 1048576.0,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(duration).count()));
  testing::close_pair(runtime, pair);
}

}  // namespace
}  // namespace quillbay::testing
