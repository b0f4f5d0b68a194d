// Two devices, each its own process, through the local cloud and over real
// loopback WebRTC, one of whose transfers goes wrong while both stay online:
// the sender's file shrinks under it, or the receiver's writes hang.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/support/device_pair.hpp"
#include "commands/support/device_process.hpp"
#include "support/file_contents.hpp"

namespace quillbay::testing {
namespace {

using namespace std::chrono_literals;
using Clock = DeviceProcess::Clock;

constexpr std::uint64_t large_file = 256u << 20;

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

class TransferFaults : public DevicePair {
 protected:
  // A file of zeros that takes no room.
  std::filesystem::path sparse_file(const std::string& name, std::uint64_t size) {
    const auto path = work / name;
    std::ofstream{path};
    std::filesystem::resize_file(path, size);
    return path;
  }

  static bool wait_for_progress(const DeviceProcess& device, const std::string& direction, std::uint64_t bytes) {
    return device
        .wait_for_event(
            [&](const DeviceProcess::Event& event) {
              return event.name == "file-transfer-progress" && event.payload.value("direction", "") == direction &&
                     event.payload.value("transferredBytes", std::uint64_t{0}) >= bytes;
            },
            network_wait)
        .has_value();
  }

  static bool has_part_file(const std::filesystem::path& folder) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      if (entry.path().filename().string().ends_with(".part")) {
        return true;
      }
    }
    return false;
  }
};

// The sender fails the file at once with what it read; the receiver ends
// its transfer within seconds, its part removed, and the next file of the
// list arrives intact over the same session.
TEST_F(TransferFaults, ASourceThatShrinksMidSendEndsBothSidesAndTheNextFileArrives) {
  ASSERT_NO_FATAL_FAILURE(connect(*alpha, *beta, alpha_device, beta_device));
  const auto source = sparse_file("shrinking.bin", large_file);
  auto sent = send(*alpha, beta_device, source);
  ASSERT_TRUE(wait_for_progress(*beta, "incoming", 8u << 20));
  std::filesystem::resize_file(source, large_file / 4);
  const auto shrunk = Clock::now();

  ASSERT_EQ(sent.wait_for(network_wait), std::future_status::ready);
  const auto answer = sent.get();
  ASSERT_FALSE(answer) << "the send succeeded";
  EXPECT_TRUE(answer.error().ends_with(" bytes, but the expected file size was 268435456 bytes")) << answer.error();
  const auto ended = wait_for_end(*beta, "incoming");
  ASSERT_TRUE(ended) << "the receiver's transfer did not end";
  EXPECT_EQ(ended->name, "file-transfer-failed");
  EXPECT_EQ(ended->payload.value("message", ""), answer.error()) << "the receiver shows the sender's reason";
  EXPECT_LT(ended->at - shrunk, 5s);
  EXPECT_TRUE(eventually([&] { return !has_part_file(beta->receive_folder()); }, 5s)) << "the part stays";
  std::printf("the receiver's transfer failed %.1f s after the file shrank\n", seconds(ended->at - shrunk));

  const auto next = write_file("next.bin", 3u << 20);
  auto again = send(*alpha, beta_device, next).get();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(sha256_of_file(beta->receive_folder() / "next.bin"), sha256_of_file(next));
  EXPECT_FALSE(has_part_file(beta->receive_folder()));
}

// A receiver whose writes hang while it stays online: both sides end the
// transfer after the limit of 30 s without progress, each with its reason,
// and the part goes once the writes go on.
TEST_F(TransferFaults, AReceiverWhoseWritesHangFailsTheSendWithinTheLimit) {
  ASSERT_NO_FATAL_FAILURE(connect(*alpha, *beta, alpha_device, beta_device));
  auto sent = send(*alpha, beta_device, sparse_file("large.bin", large_file));
  ASSERT_TRUE(wait_for_progress(*beta, "incoming", 8u << 20));
  ASSERT_TRUE(beta->call("test_hold_blocking_pool", nlohmann::json::object()).get());
  const auto held = Clock::now();

  ASSERT_EQ(sent.wait_for(90s), std::future_status::ready) << "send_file did not end";
  const auto answered = Clock::now() - held;
  const auto answer = sent.get();
  ASSERT_FALSE(answer) << "the send succeeded";
  EXPECT_TRUE(answer.error().ends_with(" stopped: device-beta took no data for 30 seconds")) << answer.error();
  EXPECT_GE(answered, 30s);
  EXPECT_LT(answered, 50s);
  const auto outgoing = wait_for_end(*alpha, "outgoing");
  ASSERT_TRUE(outgoing);
  EXPECT_EQ(outgoing->name, "file-transfer-failed");

  const auto incoming = wait_for_end(*beta, "incoming", 30s);
  ASSERT_TRUE(incoming) << "the receiver still shows the transfer";
  EXPECT_EQ(incoming->name, "file-transfer-failed");
  EXPECT_TRUE(
      incoming->payload.value("message", "").ends_with(" stopped: the file could not be written for 30 seconds"))
      << incoming->payload.dump();
  EXPECT_LT(incoming->at - held, 50s);
  std::printf("send_file failed %.1f s and the receiver's transfer %.1f s after its writes stopped\n",
              seconds(answered), seconds(incoming->at - held));

  ASSERT_TRUE(beta->call("test_release_blocking_pool", nlohmann::json::object()).get());
  EXPECT_TRUE(eventually([&] { return !has_part_file(beta->receive_folder()); }, 20s)) << "the part stays";
}

}  // namespace
}  // namespace quillbay::testing
