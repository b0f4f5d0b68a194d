// Two devices, each its own process, through the local cloud and over real
// loopback WebRTC, one of which dies, restarts or stops at an awkward moment.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/support/device_pair.hpp"
#include "commands/support/device_process.hpp"
#include "records/signing_key.hpp"
#include "support/file_contents.hpp"
#include "support/local_cloud.hpp"
#include "support/private_network.hpp"
#include "support/temp_dir.hpp"

namespace quillbay::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = DeviceProcess::Clock;

// The promise of the liveness rules: a peer whose process ended is noticed
// this soon where its host still answers.
constexpr auto gone_within = 6s;
// A file still in the middle of its transfer when a side is killed.
constexpr std::uint64_t large_file = 256u << 20;
constexpr std::uint64_t killed_after = 8u << 20;

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

class DeviceLoss : public DevicePair {
 protected:
  // A file of zeros that takes no room, for transfers cut off on purpose.
  std::filesystem::path sparse_file(const std::string& name, std::uint64_t size) {
    const auto path = work / name;
    std::ofstream{path};
    std::filesystem::resize_file(path, size);
    return path;
  }

  // Waits until `device` has reported at least `bytes` of a transfer in `direction`.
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

  // Connects alpha to beta and starts a large file from alpha that beta is
  // in the middle of receiving when this returns.
  void start_large_transfer(std::future<Result<std::string>>& sent) {
    ASSERT_NO_FATAL_FAILURE(connect(*alpha, *beta, alpha_device, beta_device));
    sent = send(*alpha, beta_device, sparse_file("large.bin", large_file));
    ASSERT_TRUE(wait_for_progress(*beta, "incoming", killed_after));
  }
};

TEST_F(DeviceLoss, ReceiverKilledMidTransferFailsTheSendInSeconds) {
  std::future<Result<std::string>> sent;
  ASSERT_NO_FATAL_FAILURE(start_large_transfer(sent));
  const auto killed = Clock::now();
  beta->kill();

  ASSERT_EQ(sent.wait_for(network_wait), std::future_status::ready);
  const auto answered = Clock::now() - killed;
  const auto answer = sent.get();
  ASSERT_FALSE(answer) << "the send succeeded";
  EXPECT_LT(answered, gone_within) << answer.error();
  EXPECT_TRUE(alpha->wait_for_peer_state(beta_device.identity.device_id, "disconnected", killed, network_wait));
  std::printf("send_file failed %.1f s after the kill: %s\n", seconds(answered), answer.error().c_str());
}

TEST_F(DeviceLoss, SenderKilledMidTransferFailsTheIncomingFileInSeconds) {
  std::future<Result<std::string>> sent;
  ASSERT_NO_FATAL_FAILURE(start_large_transfer(sent));
  const auto killed = Clock::now();
  alpha->kill();

  const auto failed = wait_for_end(*beta, "incoming");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->name, "file-transfer-failed");
  EXPECT_LT(failed->at - killed, gone_within);
  const auto disconnected =
      beta->wait_for_peer_state(alpha_device.identity.device_id, "disconnected", killed, network_wait);
  ASSERT_TRUE(disconnected);
  EXPECT_LT(disconnected->at - killed, gone_within);
  EXPECT_TRUE(std::filesystem::is_empty(beta->receive_folder())) << "the temporary file was left behind";
  std::printf("the receiver failed the file %.1f s and showed \"disconnected\" %.1f s after the kill\n",
              seconds(failed->at - killed), seconds(disconnected->at - killed));
}

// The receiving device is killed while the connection is idle and starts
// again at once: by 8 s the sender has let the old session go, so a new
// connection is not refused as a duplicate and the send goes through it.
TEST_F(DeviceLoss, ReceiverRestartedAtOnceTakesASendAfterEightSeconds) {
  ASSERT_NO_FATAL_FAILURE(connect(*alpha, *beta, alpha_device, beta_device));
  const auto killed = Clock::now();
  beta->kill();
  beta = start(beta_device, alpha_device);
  ASSERT_TRUE(beta->wait_ready());
  const auto gone = alpha->wait_for_peer_state(beta_device.identity.device_id, "disconnected", killed, network_wait);
  ASSERT_TRUE(gone);
  EXPECT_LT(gone->at - killed, 8s);

  std::this_thread::sleep_until(killed + 8s);
  ASSERT_NO_FATAL_FAILURE(connect(*alpha, *beta, alpha_device, beta_device));
  const auto file = write_file("notes.bin", 300'000);
  const auto answer = send(*alpha, beta_device, file).get();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(sha256_of_file(beta->receive_folder() / "notes.bin"), sha256_of_file(file));
  std::printf("the old session was gone %.1f s after the kill\n", seconds(gone->at - killed));
}

// The receiving device stops (SIGSTOP, as a suspended machine does) when
// the sender has handed it the whole file, and goes on 20 s later: the
// sender's wait for the acknowledgement does not run out meanwhile, and
// both sides end "Completed" with one copy.
TEST_F(DeviceLoss, ReceiverStoppedTwentySecondsAfterTheLastByteCompletesOnBothSides) {
  ASSERT_NO_FATAL_FAILURE(connect(*alpha, *beta, alpha_device, beta_device));
  constexpr std::uint64_t size = 256u << 10;
  const auto file = write_file("report.bin", size);
  beta->stop();
  const auto stopped = Clock::now();
  auto sent = send(*alpha, beta_device, file);
  ASSERT_TRUE(wait_for_progress(*alpha, "outgoing", size));
  const auto handed_over = Clock::now();
  ASSERT_LT(handed_over, stopped + 20s);
  std::this_thread::sleep_until(stopped + 20s);
  ASSERT_EQ(sent.wait_for(0s), std::future_status::timeout) << "the send ended while the receiver was stopped";
  beta->resume();

  ASSERT_EQ(sent.wait_for(network_wait), std::future_status::ready);
  const auto answer = sent.get();
  ASSERT_TRUE(answer) << answer.error();
  const auto sender_end = wait_for_end(*alpha, "outgoing");
  const auto receiver_end = wait_for_end(*beta, "incoming");
  ASSERT_TRUE(sender_end && receiver_end);
  EXPECT_EQ(sender_end->name, "file-transfer-completed");
  EXPECT_EQ(receiver_end->name, "file-transfer-completed");
  std::vector<std::string> copies;
  for (const auto& entry : std::filesystem::directory_iterator(beta->receive_folder())) {
    copies.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(copies, std::vector<std::string>{"report.bin"});
  EXPECT_EQ(sha256_of_file(beta->receive_folder() / "report.bin"), sha256_of_file(file));
  std::printf("the last byte was handed over %.2f s into the stop; completed %.1f s after the resume\n",
              seconds(handed_over - stopped), seconds(sender_end->at - stopped - 20s));
}

}  // namespace
}  // namespace quillbay::testing
