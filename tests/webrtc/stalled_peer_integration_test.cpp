// A peer process that stops in the middle of a file (SIGSTOP, as a machine
// under memory pressure or a suspended VM does), over a real WebRTC
// connection to another process, and an idle peer that answers. How long a
// stop the connection keeps, and what each wait makes of it, is the
// liveness table's (liveness_test.cpp); these check the real signals.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "webrtc/liveness.hpp"
#include "webrtc/support/echo_peer_fixture.hpp"

namespace quillbay::testing {
namespace {

using namespace std::chrono_literals;

// Well past the time after which the peer counts as silent.
constexpr auto stall = 3 * webrtc_detail::liveness::silent_after;

bool has_end(const std::vector<FileTransferEvent>& events) {
  return std::ranges::any_of(events, [](const auto& event) {
    return std::holds_alternative<FileTransferCompleted>(event) || std::holds_alternative<FileTransferFailed>(event);
  });
}

using StalledPeer = EchoPeerTest;

// The child process echoes what this side sends, so to this side's handlers
// it is a peer that sends a file, and at the same time the receiver of this
// side's stream: while it is stopped, data is outstanding in both
// directions and nothing answers. Stopped once a sixth of the file has
// arrived and let go on, it finishes the file, intact, on the same
// connection; what was sent while it was stopped had not reached it. The file is large enough that even a fast machine
// is still in the middle of it at the first progress event (100 ms in).
TEST_F(StalledPeer, FileSurvivesAStopOfThePeer) {
  ASSERT_TRUE(handle_transfers("sender"));
  constexpr std::uint64_t file_size = 96 << 20;
  const auto source = random_file("source.bin", file_size, 7);
  const auto expected = sha256_of_file(source);
  ASSERT_TRUE(expected.has_value());
  const std::string contents = read_text_file(source);

  auto send_file = [&]() -> boost::asio::awaitable<VoidResult> {
    auto start = serialize_transfer_message(TransferStart{"transfer-1", "stalled.bin", file_size, TRANSFER_CHUNK_SIZE});
    if (auto done = co_await channel()->send_text(std::move(*start)); !done) {
      co_return done;
    }
    for (std::size_t offset = 0; offset < contents.size(); offset += TRANSFER_CHUNK_SIZE) {
      const auto* begin = reinterpret_cast<const std::uint8_t*>(contents.data()) + offset;
      const std::vector<std::uint8_t> chunk(begin, begin + std::min(TRANSFER_CHUNK_SIZE, contents.size() - offset));
      if (auto done = co_await channel()->send_binary(chunk); !done) {
        co_return done;
      }
    }
    auto complete = serialize_transfer_message(TransferComplete{"transfer-1", *expected});
    co_return co_await channel()->send_text(std::move(*complete));
  };
  auto sending = boost::asio::co_spawn(runtime.executor(), send_file(), boost::asio::use_future);

  ASSERT_TRUE(eventually([&] { return incoming_bytes(log.events()) >= file_size / 6; }, network_wait));
  peer->stop();
  const auto stopped = std::chrono::steady_clock::now();
  std::this_thread::sleep_until(stopped + stall);
  const auto at_resume = log.events();
  const auto states_at_resume = peer->offerer->states.values();
  const bool silent_at_resume = channel()->peer_silent();
  const bool delivered_at_resume = channel()->delivered();
  peer->resume();

  EXPECT_FALSE(has_end(at_resume)) << "the transfer ended while the peer was stopped";
  EXPECT_LT(incoming_bytes(at_resume), file_size) << "the file was complete before the stop";
  EXPECT_EQ(std::ranges::count(states_at_resume, RtcPeerConnectionState::failed), 0);
  EXPECT_TRUE(silent_at_resume) << "the stopped peer did not count as silent";
  EXPECT_FALSE(delivered_at_resume) << "what was sent to the stopped peer counted as delivered";

  ASSERT_TRUE(eventually([&] { return has_end(log.events()); }, network_wait));
  const auto finished = std::chrono::steady_clock::now();
  const auto events = log.events();
  ASSERT_EQ(kinds_collapsed(events), (std::vector<std::string>{"started", "progress", "completed"}));
  ASSERT_EQ(sending.wait_for(network_wait), std::future_status::ready);
  const auto sent = sending.get();
  EXPECT_TRUE(sent.has_value()) << sent.error();
  EXPECT_EQ(entries(folder), std::vector<std::string>{"stalled.bin"});
  EXPECT_EQ(sha256_of_file(folder / "stalled.bin"), expected);
  EXPECT_TRUE(channel()->is_open());
  EXPECT_FALSE(channel()->peer_silent());
  EXPECT_TRUE(eventually([&] { return channel()->delivered(); }, network_wait));
  EXPECT_EQ(std::ranges::count(peer->offerer->states.values(), RtcPeerConnectionState::failed), 0);
  std::printf("stopped at %llu of %llu bytes; done %.1f s after the resume\n",
              static_cast<unsigned long long>(incoming_bytes(at_resume)), static_cast<unsigned long long>(file_size),
              std::chrono::duration<double>(finished - stopped - stall).count());
}

// A connection that carries nothing: the heartbeats asked for in each quiet
// spell are answered, so the peer never counts as silent, and it still
// echoes.
TEST_F(StalledPeer, IdlePeerNeverCountsAsSilent) {
  ASSERT_TRUE(watch_channel());
  const auto idle_until = std::chrono::steady_clock::now() + 3 * webrtc_detail::liveness::silent_after;
  int silent_looks = 0;
  while (std::chrono::steady_clock::now() < idle_until) {
    silent_looks += channel()->peer_silent() ? 1 : 0;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(silent_looks, 0);
  ASSERT_TRUE(run_on(runtime, channel()->send_text("ping")).has_value());
  ASSERT_TRUE(probe->messages.wait_for_count(1, network_wait));
  EXPECT_EQ(std::ranges::count(peer->offerer->states.values(), RtcPeerConnectionState::failed), 0);
  EXPECT_EQ(probe->count("close"), 0);
}

}  // namespace
}  // namespace quillbay::testing
