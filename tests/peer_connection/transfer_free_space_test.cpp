// An incoming file larger than the free space of the receive folder's file
// system is refused at its start.
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "peer_connection/transfer_harness.hpp"

namespace quillbay::testing {
namespace {

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;
constexpr std::uint64_t GiB = 1024 * MiB;

TEST(ReceiverFreeSpace, RefusesWhatDoesNotFitAndSaysHowMuch) {
  struct Case {
    std::uint64_t needed;
    std::uint64_t available;
    std::optional<std::string> refusal;  // after "Not enough free space for a.bin: "
  };
  const Case cases[] = {
      {0, 0, std::nullopt},
      {100, 100, std::nullopt},
      {5 * GiB, 5 * GiB + 1, std::nullopt},
      {101, 100, "101 bytes needed, 100 bytes available"},
      {1, 0, "1 byte needed, 0 bytes available"},
      {1536, 1024, "1.5 KiB needed, 1.0 KiB available"},
      // Rounded apart: the needed count up, the available one down.
      {8 * MiB + 1, 8 * MiB, "8.1 MiB needed, 8.0 MiB available"},
      {std::uint64_t{1} << 63, 8 * MiB - 4096, "8.0 EiB needed, 7.9 MiB available"},
      {UINT64_MAX, 5 * GiB - 1, "16.0 EiB needed, 4.9 GiB available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.needed) + " of " + std::to_string(c.available));
    const auto refusal = free_space_refusal("a.bin", c.needed, c.available);
    if (c.refusal) {
      ASSERT_TRUE(refusal);
      EXPECT_EQ(*refusal, "Not enough free space for a.bin: " + *c.refusal);
    } else {
      EXPECT_FALSE(refusal) << *refusal;
    }
  }
}

// The refusal goes as a failed write does: logged, shown as a failed
// incoming transfer; nothing is created, not even the receive folder, and
// the peer's next start is taken.
TEST(ReceiverFreeSpace, AnOversizedStartIsRefusedBeforeAnythingIsWritten) {
  TransferHarness h;
  ::testing::internal::CaptureStderr();
  h.run<void>([&]() -> boost::asio::awaitable<void> {
    co_await h.b_receiver.start_transfer("device-a", "t1", "huge.bin", std::uint64_t{1} << 63);
    co_await h.b_receiver.receive_chunk("device-a", bytes_of("xx"));
  });
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string prefix = "[file-transfer] Not enough free space for huge.bin: 8.0 EiB needed, ";
  EXPECT_EQ(err.substr(0, prefix.size()), prefix) << err;
  EXPECT_NE(err.find(" available\n[file-transfer] received 2 bytes from device-a, but no transfer is active\n"),
            std::string::npos)
      << err;
  EXPECT_FALSE(std::filesystem::exists(h.receive_folder));

  const auto events = h.b_log->wait_for_end();
  EXPECT_EQ(kinds(events), (std::vector<std::string>{"started", "failed"}));
  const auto& started = std::get<FileTransferStarted>(events.front());
  EXPECT_EQ(started.total_bytes, std::uint64_t{1} << 63);
  const auto& failed = std::get<FileTransferFailed>(events.back());
  EXPECT_EQ(failed.transfer_id, "t1");
  EXPECT_EQ(failed.device_id, "device-a");
  EXPECT_EQ(failed.file_name, std::optional<std::string>("huge.bin"));
  EXPECT_FALSE(failed.outgoing);
  EXPECT_EQ(failed.message, err.substr(std::string("[file-transfer] ").size(), err.find('\n') - 16));

  h.run<void>([&]() -> boost::asio::awaitable<void> {
    co_await h.b_receiver.start_transfer("device-a", "t2", "small.bin", 2);
    co_await h.b_receiver.receive_chunk("device-a", bytes_of("hi"));
    co_await h.b_receiver.complete_transfer("device-a", h.b_channel, "t2", sha256_hex("hi"));
  });
  EXPECT_EQ(read_text_file(h.receive_folder / "small.bin"), "hi");
}

}  // namespace
}  // namespace quillbay::testing
