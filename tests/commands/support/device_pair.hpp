/*
 * Sets up two device processes, alpha and beta, against a local cloud owned by the test. SetUp
 * requires a private network, enrolls both devices with fresh Ed25519 keys written as PKCS#8 PEM
 * under a temporary work directory, and starts each process pointed at the other before waiting
 * until both are ready. The helpers connect one side to the other, start a send, write random
 * files, and wait for a transfer's end event. Members are destroyed in reverse order, so the
 * processes stop before the devices, the cloud and the work directory.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/support/device_process.hpp"
#include "records/signing_key.hpp"
#include "support/eventually.hpp"
#include "support/file_contents.hpp"
#include "support/local_cloud.hpp"
#include "support/private_network.hpp"
#include "support/temp_dir.hpp"

namespace quillbay::testing {

// Two devices, alpha and beta, each its own process, enrolled with a local
// cloud of the test's own and ready when the test starts.
class DevicePair : public ::testing::Test {
 protected:
  void SetUp() override {
    QB_REQUIRE_PRIVATE_NETWORK();
    ASSERT_EQ(cloud.error(), "");
    alpha_device = enroll("alpha");
    beta_device = enroll("beta");
    // Both devices are enrolled before either process starts, because each process is given its
    // peer's device id.
    alpha = start(alpha_device, beta_device);
    beta = start(beta_device, alpha_device);
    ASSERT_TRUE(alpha->wait_ready());
    ASSERT_TRUE(beta->wait_ready());
  }

  EnrolledDevice enroll(const std::string& name) {
    auto key = Ed25519PrivateKey::generate();
    EXPECT_TRUE(key.has_value());
    // For name "alpha", this gives device id "device-alpha", key id "key-alpha", and the key file
    // work/alpha.pem.
    EnrolledDevice device{{"device-" + name, "key-" + name, name, Platform::linux}, work / (name + ".pem")};
    std::ofstream(device.key_file) << key->to_pkcs8_pem();
    // The cloud receives only the public half; the private key stays in the PEM file that the
    // process reads.
    EXPECT_EQ(cloud.enroll(device.identity, key->public_key()), VoidResult{});
    return device;
  }

  std::unique_ptr<DeviceProcess> start(const EnrolledDevice& device, const EnrolledDevice& peer) {
    return std::make_unique<DeviceProcess>(device, peer.identity.device_id, cloud.port(), work.path());
  }

  // What the Connect button does on `from`, until both sides show the
  // connection.
  void connect(DeviceProcess& from, DeviceProcess& to, const EnrolledDevice& from_device,
               const EnrolledDevice& to_device) {
    // The start time is taken before the call, so only state events from this connection attempt
    // count.
    const auto since = DeviceProcess::Clock::now();
    auto answer = from.call("connect_to_peer", {{"deviceId", to_device.identity.device_id}}).get();
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE(from.wait_for_peer_state(to_device.identity.device_id, "connected", since, network_wait));
    ASSERT_TRUE(to.wait_for_peer_state(from_device.identity.device_id, "connected", since, network_wait));
  }

  std::future<Result<std::string>> send(DeviceProcess& from, const EnrolledDevice& to,
                                        const std::filesystem::path& file) {
    return from.call("send_file", {{"deviceId", to.identity.device_id}, {"filePath", file.string()}});
  }

  std::filesystem::path write_file(const std::string& name, std::uint64_t size) {
    const auto path = work / name;
    EXPECT_EQ(write_random_file(path, size, size), VoidResult{});
    return path;
  }

  // The end of `device`'s transfer in `direction` ("incoming", "outgoing"):
  // its completed or failed event.
  static std::optional<DeviceProcess::Event> wait_for_end(const DeviceProcess& device, const std::string& direction,
                                                          std::chrono::milliseconds limit = network_wait) {
    return device.wait_for_event(
        [&](const DeviceProcess::Event& event) {
          // Both a completed and a failed event end the wait, and the caller checks which one it
          // got.
          return (event.name == "file-transfer-completed" || event.name == "file-transfer-failed") &&
                 event.payload.value("direction", "") == direction;
        },
        limit);
  }

  TempDir work;
  LocalCloud cloud;
  EnrolledDevice alpha_device;
  EnrolledDevice beta_device;
  std::unique_ptr<DeviceProcess> alpha;
  std::unique_ptr<DeviceProcess> beta;
};

}  // namespace quillbay::testing
