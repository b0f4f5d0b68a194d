// Two devices, each its own process, through the local cloud and over
// WebRTC on a network path emulated by tools/netpath (loss, reordering, a
// small MTU, a blackout, a long and lossy path) in the test's own private
// network namespace. Correctness only: speed on these paths is measured by
// bench/paths.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/support/device_pair.hpp"
#include "commands/support/device_process.hpp"
#include "records/signing_key.hpp"
#include "support/eventually.hpp"
#include "support/file_contents.hpp"
#include "support/local_cloud.hpp"
#include "support/network_path.hpp"
#include "support/private_network.hpp"
#include "support/temp_dir.hpp"

namespace quillbay::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = DeviceProcess::Clock;
using Event = DeviceProcess::Event;

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

class NetworkPaths : public DevicePair {
 protected:
  // The devices' datagrams from now on go through the profile's path.
  void take_path(const std::string& profile) {
    path.emplace(profile);
    ASSERT_EQ(path->error(), "");
  }

  // What the Connect button does on alpha, until both sides show the connection.
  void connect() { connect(*alpha, *beta, alpha_device, beta_device); }
  using DevicePair::connect;

  std::future<Result<std::string>> send(const std::filesystem::path& file) { return send(*alpha, beta_device, file); }
  using DevicePair::send;

  static std::uint64_t received_bytes(const DeviceProcess& device) {
    std::uint64_t bytes = 0;
    for (const auto& event : device.events()) {
      if (event.name == "file-transfer-progress" && event.payload.value("direction", "") == "incoming") {
        bytes = std::max(bytes, event.payload.value("transferredBytes", std::uint64_t{0}));
      }
    }
    return bytes;
  }

  // The send answered, "Completed" on both sides, and the receiver holds
  // one intact copy.
  void expect_delivered(std::future<Result<std::string>>& sent, const std::filesystem::path& file,
                        std::chrono::milliseconds limit = network_wait) {
    ASSERT_EQ(sent.wait_for(limit), std::future_status::ready)
        << "the send did not end; the receiver had " << received_bytes(*beta) << " of "
        << std::filesystem::file_size(file) << " bytes";
    const auto answer = sent.get();
    ASSERT_TRUE(answer) << answer.error();
    const auto sender_end = wait_for_end(*alpha, "outgoing");
    const auto receiver_end = wait_for_end(*beta, "incoming");
    ASSERT_TRUE(sender_end && receiver_end);
    EXPECT_EQ(sender_end->name, "file-transfer-completed") << sender_end->payload.dump();
    EXPECT_EQ(receiver_end->name, "file-transfer-completed") << receiver_end->payload.dump();
    std::vector<std::string> copies;
    for (const auto& entry : std::filesystem::directory_iterator(beta->receive_folder())) {
      copies.push_back(entry.path().filename().string());
    }
    const auto name = file.filename().string();
    EXPECT_EQ(copies, std::vector<std::string>{name});
    std::error_code error;
    EXPECT_EQ(std::filesystem::file_size(beta->receive_folder() / name, error), std::filesystem::file_size(file));
    EXPECT_EQ(sha256_of_file(beta->receive_folder() / name), sha256_of_file(file));
  }

  // No state change of either side's connection since it opened.
  void expect_connection_kept() {
    for (const auto* device : {alpha.get(), beta.get()}) {
      std::vector<std::string> states;
      for (const auto& event : device->events()) {
        if (event.name == "peer-connection-state-changed") states.push_back(event.payload.value("state", ""));
      }
      EXPECT_EQ(states, std::vector<std::string>{"connected"});
    }
  }

  NetworkPath::Stats path_stats() {
    auto stats = path->stats();
    EXPECT_TRUE(stats) << stats.error();
    return stats.value_or(NetworkPath::Stats{});
  }

  std::optional<NetworkPath> path;  // the derived class's: stopped before the devices
};

// A few MiB through a path that loses or reorders what it carries.
struct PathCase {
  const char* profile;
  bool reorders;
};

void PrintTo(const PathCase& path_case, std::ostream* out) { *out << path_case.profile; }

class DamagingPath : public NetworkPaths, public ::testing::WithParamInterface<PathCase> {};

TEST_P(DamagingPath, DeliversTheFileIntact) {
  ASSERT_NO_FATAL_FAILURE(take_path(GetParam().profile));
  ASSERT_NO_FATAL_FAILURE(connect());
  const auto file = write_file("photos.bin", (4u << 20) + 777);
  const auto started = Clock::now();
  auto sent = send(file);
  ASSERT_NO_FATAL_FAILURE(expect_delivered(sent, file));
  expect_connection_kept();
  const auto stats = path_stats();
  EXPECT_EQ(stats.overflowed, 0u) << "the emulator fell behind: the path was not the profile's";
  if (GetParam().reorders) {
    EXPECT_GT(stats.dropped, 0u);
    EXPECT_GT(stats.reordered, 0u);
  }
  std::printf("delivered in %.1f s; the path passed %llu packets, dropped %llu and reordered %llu\n",
              seconds(Clock::now() - started), static_cast<unsigned long long>(stats.passed),
              static_cast<unsigned long long>(stats.dropped), static_cast<unsigned long long>(stats.reordered));
}

INSTANTIATE_TEST_SUITE_P(Paths, DamagingPath,
                         ::testing::Values(PathCase{"reorder-loss5", true},  // 5 % loss, jitter ± 3 ms
                                           PathCase{"mtu1280", false},       // the smallest MTU of IPv6
                                           PathCase{"mtu1000", false}),      // below a full datagram: fragments
                         [](const auto& instance) {
                           std::string name = instance.param.profile;
                           std::erase(name, '-');
                           return name;
                         });

// Nothing gets through for 3 s in the middle of a transfer (a Wi-Fi
// hand-over, a cable pulled and put back): the transfer goes on after it.
// At 20 Mbit/s the 7 MiB left when it starts take longer than that.
TEST_F(NetworkPaths, TransferGoesOnAfterAThreeSecondBlackout) {
  ASSERT_NO_FATAL_FAILURE(take_path("clean-20ms"));
  ASSERT_NO_FATAL_FAILURE(connect());
  const std::uint64_t size = 8u << 20;
  const auto file = write_file("video.bin", size);
  auto sent = send(file);
  ASSERT_TRUE(beta->wait_for_event(
      [](const Event& event) {
        return event.name == "file-transfer-progress" && event.payload.value("direction", "") == "incoming" &&
               event.payload.value("transferredBytes", std::uint64_t{0}) >= (1u << 20);
      },
      network_wait));
  ASSERT_EQ(path->set_loss(100), VoidResult{});
  const auto dark = Clock::now();
  std::this_thread::sleep_until(dark + 3s);
  const auto through_before = received_bytes(*beta);
  ASSERT_EQ(path->reset(), VoidResult{});
  ASSERT_LT(through_before, size) << "the file was through before the blackout ended";
  ASSERT_FALSE(wait_for_end(*beta, "incoming", 0ms)) << "the transfer ended in the blackout";

  ASSERT_NO_FATAL_FAILURE(expect_delivered(sent, file));
  expect_connection_kept();
  EXPECT_GT(path_stats().dropped, 0u);
  std::printf("%.1f of %.1f MiB were through when the light came back; completed %.1f s later\n",
              static_cast<double>(through_before) / (1 << 20), static_cast<double>(size) / (1 << 20),
              seconds(Clock::now() - dark - 3s));
}

// A connection opened and left idle on a path that loses one packet in ten
// is still there a minute later, and carries a file.
TEST_F(NetworkPaths, ConnectionIsKeptThroughAMinuteOfTenPercentLoss) {
  ASSERT_NO_FATAL_FAILURE(take_path("lossy-loss10"));
  ASSERT_NO_FATAL_FAILURE(connect());
  std::this_thread::sleep_for(60s);
  expect_connection_kept();
  const auto file = write_file("notes.bin", 256u << 10);
  auto sent = send(file);
  ASSERT_NO_FATAL_FAILURE(expect_delivered(sent, file));
  expect_connection_kept();
  EXPECT_GT(path_stats().dropped, 0u);
}

TEST_F(NetworkPaths, LargeFileCompletesOverALongLossyPath) {
  ASSERT_NO_FATAL_FAILURE(take_path("bad-100ms-loss2"));
  ASSERT_NO_FATAL_FAILURE(connect());
  const auto file = write_file("archive.bin", 64u << 20);
  const auto started = Clock::now();
  auto sent = send(file);
  // A tenth of one TCP stream's rate (bbr) on this path.
  ASSERT_NO_FATAL_FAILURE(expect_delivered(sent, file, 300s));
  expect_connection_kept();
  std::printf("64 MiB in %.1f s\n", seconds(Clock::now() - started));
}

}  // namespace
}  // namespace quillbay::testing
