#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "peer_connection/manager.hpp"
#include "peer_connection/transfer_harness.hpp"
#include "support/private_network.hpp"
#include "webrtc/support/peer_process.hpp"

namespace quillbay::testing {

// How far the incoming transfer has come, by its last progress event.
inline std::uint64_t incoming_bytes(const std::vector<FileTransferEvent>& events) {
  std::uint64_t bytes = 0;
  for (const auto& event : events) {
    if (const auto* progress = std::get_if<FileTransferProgress>(&event); progress && !progress->outgoing) {
      bytes = progress->transferred_bytes;
    }
  }
  return bytes;
}

// A test over a connection to an echoing peer process (peer_process.hpp),
// connected in SetUp. The channel is then either watched by a probe, or
// handed to this process's transfer handlers: since the child sends back
// whatever comes, to them it is a device that sends what this side sends,
// and at the same time the receiver of this side's sender.
class EchoPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QB_REQUIRE_PRIVATE_NETWORK();
    runtime.start();
    peer.emplace();
    peer->connect(runtime);
  }

  const std::shared_ptr<DataChannel>& channel() const { return peer->offerer_channel; }

  // Records what the channel reports, from its opening on.
  ::testing::AssertionResult watch_channel() {
    probe = ChannelProbe::attach(channel());
    if (!probe->wait_open()) {
      return ::testing::AssertionFailure() << "the channel did not open";
    }
    return ::testing::AssertionSuccess();
  }

  // Puts the transfer handlers on the channel, for a peer named `device_id`.
  ::testing::AssertionResult handle_transfers(const std::string& device_id) {
    register_data_channel_handlers(device_id, channel(),
                                   SessionHandlerContext{peer->offerer->connection, std::make_shared<SessionMap>(),
                                                         receiver, sender, bus, nullptr});
    if (!eventually([&] { return channel()->is_open(); }, network_wait)) {
      return ::testing::AssertionFailure() << "the channel did not open";
    }
    return ::testing::AssertionSuccess();
  }

  // A file of `size` bytes that repeat nowhere, in the test's folder.
  std::filesystem::path random_file(const std::string& name, std::uint64_t size, std::uint64_t seed) const {
    const auto path = temp / name;
    if (auto written = write_random_file(path, size, seed); !written) {
      throw std::runtime_error(written.error());
    }
    return path;
  }

  TempDir temp;
  Runtime runtime{4};
  EventBus bus = create_event_bus();
  EventLog log{bus};
  const std::filesystem::path folder = temp / "received";
  TransferReceiver receiver{std::make_shared<ReceiveDirectoryCell>(folder), bus};
  TransferSender sender{bus};
  // Started once the test runs; goes before the handlers' receiver and sender.
  std::optional<EchoPeerProcess> peer;
  std::shared_ptr<ChannelProbe> probe;
};

}  // namespace quillbay::testing
