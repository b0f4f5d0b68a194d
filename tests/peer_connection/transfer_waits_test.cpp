// The waits of both sides of a transfer, over a scripted channel and on a
// scripted clock: the test says when what was sent has reached the peer,
// whether the peer is silent, whether the channel takes chunks, whether
// writes go through, and moves the clock on. The peer never answers unless
// told.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "peer_connection/transfer_harness.hpp"
#include "peer_connection/transfer_receiver.hpp"
#include "peer_connection/transfer_sender.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace quillbay::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The sender's clock, moved by the test; it counts its reads, so that the
// test knows when the sender has looked at the time it set.
struct ScriptedClock {
  const Clock::time_point origin = Clock::now();
  std::atomic<Clock::duration> offset{};
  std::atomic<Clock::duration> last_read{};
  std::atomic<int> reads{0};
  Clock::time_point now() {
    const auto at = offset.load();
    last_read = at;
    ++reads;
    return origin + at;
  }
};

// What the channel says in one stretch of the script, from `from` on the
// clock (seconds since the start) until the next one.
struct Stretch {
  int from;
  bool delivered = false;
  bool silent = false;
  bool open = true;
  bool acknowledge = false;  // the peer answers at `from`
};

// Says what the stretch of the time that the sender last read says: the
// sender reads the clock, then the channel, so that each look sees one
// moment of the script however the test's steps fall.
class ScriptedChannel final : public DataChannel {
 public:
  ScriptedChannel(ScriptedClock& clock, std::vector<Stretch> script) : clock_(clock), script_(std::move(script)) {}

  // Chunks wait for room that never comes, until the channel closes.
  std::atomic<bool> takes_no_chunks{false};
  std::atomic<bool> closed{false};
  std::atomic<int> texts{0};
  std::atomic<int> chunks{0};
  // Whether a chunk waits for room, and whether the acknowledgement wait
  // (the only reader of delivered()) has looked.
  std::atomic<bool> chunk_waits{false};
  mutable std::atomic<bool> delivery_asked{false};

  const Stretch& stretch() const {
    const auto at = std::chrono::duration_cast<std::chrono::seconds>(clock_.last_read.load()).count();
    const Stretch* current = &script_.front();
    for (const auto& s : script_) {
      if (s.from <= at) {
        current = &s;
      }
    }
    return *current;
  }

  std::string label() const override { return "scripted"; }
  bool is_open() const override { return !closed && stretch().open; }
  bool peer_silent() const override { return is_open() && stretch().silent; }
  bool delivered() const override {
    delivery_asked = true;
    return stretch().delivered;
  }
  boost::asio::awaitable<VoidResult> send_text(std::string) override {
    if (closed) {
      co_return failure("closed");
    }
    ++texts;
    co_return VoidResult{};
  }
  boost::asio::awaitable<VoidResult> send_binary(std::span<const std::uint8_t>) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (takes_no_chunks && !closed) {
      chunk_waits = true;
      timer.expires_after(1ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    if (closed) {
      co_return failure("closed");
    }
    ++chunks;
    co_return VoidResult{};
  }
  boost::asio::awaitable<VoidResult> close() override {
    closed = true;
    co_return VoidResult{};
  }
  void on_open(OpenHandler) override {}
  void on_message(MessageHandler) override {}
  void on_close(CloseHandler) override {}
  void on_error(ErrorHandler) override {}

 private:
  ScriptedClock& clock_;
  std::vector<Stretch> script_;
};

struct Case {
  const char* name;
  std::vector<Stretch> script;
  bool takes_no_chunks = false;
  // When the send ends (seconds on the clock), and how.
  int ends_at;
  enum class End { acknowledged, timed_out, stood_still } end;
};

// What the channel does from when "start" is queued, and when each wait may
// count: the acknowledgement's from delivery (or the close), the progress
// limit's before, each only while the peer is heard from.
TEST(SenderWaits, CountOnlyHeardTimeFromWhereEachBegins) {
  constexpr auto acknowledgement_limit = 10s;
  constexpr auto progress_limit = 30s;
  const Case cases[] = {
      {"delivered at once, never acknowledged", {{0, true}}, false, 10, Case::End::timed_out},
      {"delivered late", {{0}, {20, true}}, false, 30, Case::End::timed_out},
      // 4 s heard, 100 s silent, then 6 s heard after the first look heard again.
      {"silent after delivery, then heard",
       {{0, true}, {5, true, true}, {105, true}},
       false,
       111,
       Case::End::timed_out},
      {"closed before delivery", {{0}, {20, false, false, false}}, false, 30, Case::End::timed_out},
      {"acknowledged before delivery is reported",
       {{0}, {5, false, false, true, true}},
       false,
       5,
       Case::End::acknowledged},
      {"never delivered, peer heard", {{0}}, false, 30, Case::End::stood_still},
      {"never delivered, peer silent for a while", {{0, false, true}, {100}}, false, 130, Case::End::stood_still},
      {"chunks never taken, peer heard", {{0}}, true, 30, Case::End::stood_still},
  };
  Runtime runtime(2);
  runtime.start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto source = dir / "a.bin";
    write_text_file(source, "abc");
    ScriptedClock clock;
    TransferSender sender(create_event_bus(), TransferTimings{.acknowledgement_timeout = acknowledgement_limit,
                                                              .progress_limit = progress_limit,
                                                              .look_interval = 1ms,
                                                              .clock = [&clock] { return clock.now(); }});
    auto channel = std::make_shared<ScriptedChannel>(clock, c.script);
    channel->takes_no_chunks = c.takes_no_chunks;
    std::atomic<int> stalls{0};
    auto on_stall = [&stalls, channel]() -> boost::asio::awaitable<void> {
      ++stalls;
      co_await channel->close();
    };
    auto sending =
        boost::asio::co_spawn(runtime.executor(), sender.transfer_file("device-b", channel, source.string(), on_stall),
                              boost::asio::use_future);
    const auto ended = [&] { return sending.wait_for(0s) == std::future_status::ready; };
    // Everything up to the wait happens at 0 s on the clock.
    ASSERT_TRUE(eventually([&] { return channel->chunk_waits.load() || channel->delivery_asked.load(); }))
        << "the sender does not wait";
    const int settled = clock.reads.load();
    ASSERT_TRUE(eventually([&] { return clock.reads.load() >= settled + 2; }));
    std::size_t next = 1;
    int at = 0;
    while (!ended() && at < 300) {
      ++at;
      if (next < c.script.size() && c.script[next].from == at) {
        if (c.script[next].acknowledge) {
          std::string id;
          boost::asio::co_spawn(
              runtime.executor(),
              [&]() -> boost::asio::awaitable<void> {
                auto guard = co_await sender.pending_acknowledgements()->mutex.lock();
                id = sender.pending_acknowledgements()->waiting.begin()->first;
              },
              boost::asio::use_future)
              .get();
          boost::asio::co_spawn(runtime.executor(), sender.acknowledge(id), boost::asio::use_future).get();
        }
        ++next;
      }
      // The clock moves on only once the sender has looked at the time
      // before twice (it acts on a look before it looks again), or ended.
      const int looked = clock.reads.load();
      clock.offset.store(clock.offset.load() + 1s);
      ASSERT_TRUE(eventually([&] { return clock.reads.load() >= looked + 2 || ended(); }))
          << "the sender stopped looking at " << at << " s";
      if (c.end == Case::End::acknowledged && c.script[next - 1].acknowledge) {
        ASSERT_TRUE(eventually(ended));
      }
    }
    ASSERT_TRUE(ended());
    EXPECT_EQ(at, c.ends_at) << "ended at " << at << " s on the clock";
    const auto result = sending.get();
    switch (c.end) {
      case Case::End::acknowledged:
        EXPECT_TRUE(result) << result.error();
        break;
      case Case::End::timed_out:
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().ends_with(" timed out waiting for receiver acknowledgement")) << result.error();
        EXPECT_EQ(stalls.load(), 0);
        break;
      case Case::End::stood_still:
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with("Transfer transfer-")) << result.error();
        EXPECT_TRUE(result.error().ends_with(" stopped: device-b took no data for 30 seconds")) << result.error();
        EXPECT_EQ(stalls.load(), 1);
        EXPECT_TRUE(sender.pending_acknowledgements()->waiting.empty());
        break;
    }
    // Nothing more goes out once the sender has given up.
    EXPECT_EQ(channel->texts.load(), c.takes_no_chunks ? 1 : 2) << "\"start\", then \"complete\" unless stuck";
  }
}

// Holds every thread of the blocking pool, as a disk that hangs holds the
// writes, until released.
class BlockingPoolJam {
 public:
  BlockingPoolJam() {
    const unsigned threads = std::max(4u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < threads; ++i) {
      boost::asio::post(blocking_pool(), [this] {
        ++held_;
        while (!released_) {
          std::this_thread::sleep_for(1ms);
        }
      });
    }
    EXPECT_TRUE(eventually([&] { return held_.load() == threads; })) << "the pool is not jammed";
  }
  ~BlockingPoolJam() { release(); }
  void release() { released_ = true; }

 private:
  std::atomic<unsigned> held_{0};
  std::atomic<bool> released_{false};
};

// An incoming transfer that stands still for the progress limit while the
// peer is heard from fails with its reason, and its part goes; silence does
// not count, chunks and finished writes renew the limit.
TEST(ReceiverWaits, AStandingTransferFailsAfterTheLimitOfHeardTime) {
  struct ReceiverCase {
    const char* name;
    std::vector<Stretch> script;
    std::vector<int> chunks_at;  // a chunk comes at these seconds on the clock
    bool writes_hang = false;
    int fails_at;
    const char* reason;
  };
  const ReceiverCase cases[] = {
      {"no data, peer heard", {{0}}, {}, false, 30, "no data came from device-a for 30 seconds"},
      {"no data, peer silent for a while",
       {{0, false, true}, {100}},
       {},
       false,
       130,
       "no data came from device-a for 30 seconds"},
      {"chunks now and then", {{0}}, {10, 20, 30, 40, 50}, false, 80, "no data came from device-a for 30 seconds"},
      {"its writes hang", {{0}}, {}, true, 30, "the file could not be written for 30 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime runtime(2);
    runtime.start();
    TempDir dir;
    const auto folder = dir / "received";
    auto bus = create_event_bus();
    EventLog log(bus);
    ScriptedClock clock;
    TransferReceiver receiver(
        std::make_shared<ReceiveDirectoryCell>(folder), bus,
        TransferTimings{.progress_limit = 30s, .look_interval = 1ms, .clock = [&clock] { return clock.now(); }});
    auto channel = std::make_shared<ScriptedChannel>(clock, c.script);
    const std::uint64_t size = 64 * TRANSFER_CHUNK_SIZE;
    const auto run = [&](boost::asio::awaitable<void> task) {
      boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future).get();
    };
    run(receiver.start_transfer("device-a", "t1", "a.bin", size, channel));
    ASSERT_TRUE(has_part_file(folder));
    const std::vector<std::uint8_t> chunk(TRANSFER_CHUNK_SIZE, 7);
    std::optional<BlockingPoolJam> jam;
    std::future<void> stuck_chunk;
    if (c.writes_hang) {
      // The first batch's write is held; the chunk that fills the second
      // waits for it, holding the map of incoming transfers.
      jam.emplace();
      const std::size_t per_batch = write_batch_size / TRANSFER_CHUNK_SIZE;
      for (std::size_t i = 0; i + 1 < 2 * per_batch; ++i) {
        run(receiver.receive_chunk("device-a", chunk));
      }
      stuck_chunk =
          boost::asio::co_spawn(runtime.executor(), receiver.receive_chunk("device-a", chunk), boost::asio::use_future);
      ASSERT_EQ(stuck_chunk.wait_for(100ms), std::future_status::timeout) << "the write does not hang";
    }
    const auto failed = [&] {
      for (const auto& e : log.events()) {
        if (std::holds_alternative<FileTransferFailed>(e)) {
          return true;
        }
      }
      return false;
    };
    // The watch looks at 0 s after everything so far.
    const int settled = clock.reads.load();
    ASSERT_TRUE(eventually([&] { return clock.reads.load() >= settled + 2; }));
    int at = 0;
    std::size_t next_chunk = 0;
    while (!failed() && at < 300) {
      ++at;
      const int looked = clock.reads.load();
      clock.offset.store(clock.offset.load() + 1s);
      // After the step: the watch sees the chunk at this time, not before.
      if (next_chunk < c.chunks_at.size() && c.chunks_at[next_chunk] == at) {
        run(receiver.receive_chunk("device-a", chunk));
        ++next_chunk;
      }
      ASSERT_TRUE(eventually([&] { return clock.reads.load() >= looked + 2 || failed(); }))
          << "the watch stopped looking at " << at << " s";
    }
    ASSERT_TRUE(failed());
    EXPECT_EQ(at, c.fails_at) << "failed at " << at << " s on the clock";
    // Progress as the chunks went, and none after the end.
    const auto without_progress = [](const std::vector<FileTransferEvent>& events) {
      std::vector<std::string> out;
      for (const auto& kind : kinds(events)) {
        if (kind != "progress") {
          out.push_back(kind);
        }
      }
      return out;
    };
    const auto events = log.events();
    EXPECT_EQ(without_progress(events), (std::vector<std::string>{"started", "failed"}));
    const auto& end = std::get<FileTransferFailed>(events.back());
    EXPECT_EQ(end.message, std::string("Transfer t1 stopped: ") + c.reason);
    EXPECT_EQ(end.file_name, std::optional<std::string>("a.bin"));
    if (jam) {
      // Told while the write still hangs; the part goes once it ends.
      EXPECT_TRUE(has_part_file(folder));
      jam->release();
      ASSERT_EQ(stuck_chunk.wait_for(10s), std::future_status::ready);
    }
    EXPECT_TRUE(eventually([&] { return !has_part_file(folder); })) << "the part stays";
    // The peer's next transfer is taken; the failed one is not reported again.
    run(receiver.start_transfer("device-a", "t2", "b.bin", 2, channel));
    run(receiver.receive_chunk("device-a", {'h', 'i'}));
    run(receiver.complete_transfer("device-a", channel, "t2", sha256_hex("hi")));
    const auto all = log.wait_for(
        [](const auto& e) { return !e.empty() && std::holds_alternative<FileTransferCompleted>(e.back()); });
    EXPECT_EQ(without_progress(all), (std::vector<std::string>{"started", "failed", "started", "completed"}));
    EXPECT_EQ(kinds(all)[events.size()], "started") << "nothing more of the failed transfer";
    EXPECT_TRUE(std::filesystem::exists(folder / "b.bin"));
  }
}

}  // namespace
}  // namespace quillbay::testing
