// A sending device that vanishes in the middle of a file, over a real
// WebRTC connection to another process.
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "webrtc/support/echo_peer_fixture.hpp"

namespace quillbay::testing {
namespace {

using namespace std::chrono_literals;

using AbandonedTransfer = EchoPeerTest;

// The child process echoes what this side sends, so to this side's handlers
// it is a peer that sends a file: "start" and the first chunks of it. Once
// it is killed, this side hears nothing more; its probe of the silent peer
// draws the closed port's ICMP answer, so within a few seconds the
// connection fails, the channel is reported closed, and the incoming
// transfer ends as failed without its temporary file.
TEST_F(AbandonedTransfer, KilledSenderEndsTheIncomingTransferAsFailed) {
  ASSERT_TRUE(handle_transfers("sender"));
  const std::size_t sent_bytes = 8 * TRANSFER_CHUNK_SIZE;
  auto sent = testing::run_on(runtime, [&]() -> boost::asio::awaitable<VoidResult> {
    auto start =
        serialize_transfer_message(TransferStart{"transfer-1", "large.bin", 64 * sent_bytes, TRANSFER_CHUNK_SIZE});
    if (auto done = co_await channel()->send_text(std::move(*start)); !done) {
      co_return done;
    }
    const std::vector<std::uint8_t> chunk(TRANSFER_CHUNK_SIZE, 0x5a);
    for (std::size_t offset = 0; offset < sent_bytes; offset += chunk.size()) {
      if (auto done = co_await channel()->send_binary(chunk); !done) {
        co_return done;
      }
    }
    co_return VoidResult{};
  }());
  ASSERT_TRUE(sent) << sent.error();
  // The transfer has started here: its temporary file is there.
  ASSERT_TRUE(eventually([&] { return !log.events().empty() && !entries(folder).empty(); }, network_wait));
  ASSERT_EQ(kinds(log.events()).front(), "started");
  ASSERT_EQ(entries(folder).size(), 1u);

  peer->kill();
  const auto killed = std::chrono::steady_clock::now();
  std::vector<FileTransferEvent> events;
  while (std::chrono::steady_clock::now() - killed < 90s) {
    events = log.events();
    if (!events.empty() && std::holds_alternative<FileTransferFailed>(events.back())) {
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  const auto failed_after = std::chrono::steady_clock::now() - killed;
  std::printf("failed %.1f s after the kill\n", std::chrono::duration<double>(failed_after).count());
  EXPECT_LT(failed_after, vanished_peer_limit());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(kinds(events).front(), "started");
  ASSERT_EQ(kinds(events).back(), "failed");
  const auto& failed = std::get<FileTransferFailed>(events.back());
  EXPECT_EQ(failed.transfer_id, "transfer-1");
  EXPECT_EQ(failed.device_id, "sender");
  EXPECT_EQ(failed.file_name, std::optional<std::string>("large.bin"));
  // The text says why the connection went: the killed sender's closed port,
  // or its silence where the closed-port report is not read.
  const std::string_view closed = transfer_abandoned_message.substr(0, transfer_abandoned_message.size() - 1);
  EXPECT_TRUE(failed.message.starts_with(std::string(closed) + ": ")) << failed.message;
  EXPECT_GT(failed.message.size(), transfer_abandoned_message.size() + 2) << failed.message;
  EXPECT_FALSE(failed.outgoing);
  EXPECT_EQ(entries(folder), std::vector<std::string>{});
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(kinds(log.events()).size(), kinds(events).size()) << "more events after the failure";
}

}  // namespace
}  // namespace quillbay::testing
