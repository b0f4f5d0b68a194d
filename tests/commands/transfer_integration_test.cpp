// Two devices in one process, each with its own context, connect, send a
// file and disconnect through the page commands: signaling through the local
// cloud, the file over real loopback WebRTC.

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "application/app_harness.hpp"
#include "application/setup.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/local_cloud.hpp"
#include "support/private_network.hpp"

namespace quillbay::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* device_a = "device-a";
constexpr const char* device_b = "device-b";

// The page events about connections and transfers, in order.
std::vector<EmittedEvent> transfer_events(const RuntimeShell& shell) {
  std::vector<EmittedEvent> out;
  for (auto& event : shell.emitted()) {
    if (event.name.starts_with("file-transfer-") || event.name == "peer-connection-state-changed") {
      out.push_back(std::move(event));
    }
  }
  return out;
}

bool saw_state(const RuntimeShell& shell, const std::string& peer, const std::string& state) {
  for (const auto& payload : shell.emitted("peer-connection-state-changed")) {
    if (payload == json({{"deviceId", peer}, {"state", state}})) return true;
  }
  return false;
}

// Checks one side's events of one transfer: connected, started, progress up
// to the total, completed.
void expect_transfer_events(const RuntimeShell& shell, const std::string& peer, const std::string& transfer_id,
                            const std::string& direction, const std::string& file_name, std::uint64_t size) {
  const auto events = transfer_events(shell);
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[0].name, "peer-connection-state-changed");
  EXPECT_EQ(events[0].payload, json({{"deviceId", peer}, {"state", "connected"}}));
  const json summary = {{"transferId", transfer_id},
                        {"deviceId", peer},
                        {"fileName", file_name},
                        {"direction", direction},
                        {"totalBytes", size}};
  EXPECT_EQ(events[1].name, "file-transfer-started");
  EXPECT_EQ(events[1].payload, summary);
  std::uint64_t last = 0;
  std::size_t i = 2;
  for (; i < events.size() && events[i].name == "file-transfer-progress"; ++i) {
    const auto& p = events[i].payload;
    EXPECT_EQ(p.at("transferId"), transfer_id);
    EXPECT_EQ(p.at("direction"), direction);
    EXPECT_GE(p.at("transferredBytes").get<std::uint64_t>(), last);
    last = p.at("transferredBytes").get<std::uint64_t>();
  }
  EXPECT_EQ(last, size);
  ASSERT_LT(i, events.size());
  EXPECT_EQ(events[i].name, "file-transfer-completed");
  EXPECT_EQ(events[i].payload, summary);
}

class TransferCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    QB_REQUIRE_PRIVATE_NETWORK();
    ASSERT_EQ(cloud.error(), "");
    runtime.start();
    const Endpoints endpoints{cloud.api_base_url(), cloud.signaling_url(), read_text_file(LocalCloud::dev_ca_file())};
    for (auto* device : {&a, &b}) {
      const char* id = device == &a ? device_a : device_b;
      *device = std::make_shared<RuntimeShell>(runtime.executor());
      auto credentials = store_new_identity(**device, id, id == device_a ? "Laptop" : "Desktop");
      ASSERT_EQ(cloud.enroll(*credentials), VoidResult{});
      ASSERT_EQ(setup_application(*device, endpoints), VoidResult{});
    }
    ASSERT_TRUE(eventually(
        [&] {
          auto online = call(a, "get_online_devices").value;
          return online && json::parse(*online) ==
                               json::parse(R"([{"deviceId":"device-b","name":"Desktop","platform":"linux"}])");
        },
        20s))
        << "device-b never came online for device-a";
    EXPECT_EQ(call(a, "get_signaling_state").value, std::string("\"connected\""));
  }

  LocalCloud cloud;
  Runtime runtime{4};
  std::shared_ptr<RuntimeShell> a;
  std::shared_ptr<RuntimeShell> b;
};

TEST_F(TransferCommands, ConnectSendAndDisconnectMoveARealFile) {
  EXPECT_EQ(call(a, "connect_to_peer", {{"deviceId", device_b}}).value, std::string("null"));
  ASSERT_TRUE(eventually([&] { return saw_state(*a, device_b, "connected") && saw_state(*b, device_a, "connected"); },
                         network_wait))
      << "the data channel did not open on both sides";

  // Several chunks and a size that is no multiple of the chunk size.
  std::string contents(5 * 16384 + 123, '\0');
  std::mt19937 random(7);
  for (auto& c : contents) c = static_cast<char>(random());
  const auto source = a->root() / "outbox" / "report.bin";
  write_text_file(source, contents);

  const auto sent = call(a, "send_file", {{"deviceId", device_b}, {"filePath", source.string()}});
  ASSERT_TRUE(sent.value.has_value()) << sent.value.error();
  const std::string transfer_id = json::parse(*sent.value).get<std::string>();
  EXPECT_FALSE(transfer_id.empty());

  const auto received = b->root() / "Downloads" / "Quillbay" / "report.bin";
  ASSERT_TRUE(std::filesystem::exists(received));
  EXPECT_EQ(read_text_file(received), contents);
  EXPECT_EQ(tree(b->root() / "Downloads" / "Quillbay"), std::vector<std::string>{"report.bin"});

  // The bridge emits the bus's events in a task of its own, so the last of
  // them may reach the page just after the answer.
  for (const auto* side : {a.get(), b.get()}) {
    ASSERT_TRUE(eventually(
        [&] {
          const auto events = transfer_events(*side);
          return !events.empty() && events.back().name == "file-transfer-completed";
        },
        20s));
  }
  expect_transfer_events(*a, device_b, transfer_id, "outgoing", "report.bin", contents.size());
  expect_transfer_events(*b, device_a, transfer_id, "incoming", "report.bin", contents.size());

  // A second connect while connected is refused; disconnect closes it once.
  EXPECT_EQ(call(a, "connect_to_peer", {{"deviceId", device_b}}).value.error(),
            "A connection to device-b already exists");
  EXPECT_EQ(call(a, "disconnect_from_peer", {{"deviceId", device_b}}).value, std::string("null"));
  EXPECT_TRUE(eventually([&] { return saw_state(*b, device_a, "disconnected"); }, 20s));
  EXPECT_EQ(call(a, "disconnect_from_peer", {{"deviceId", device_b}}).value.error(),
            "No connection to device-b exists");
  EXPECT_EQ(call(a, "send_file", {{"deviceId", device_b}, {"filePath", source.string()}}).value.error(),
            "No peer connection exists for device-b");
}

}  // namespace
}  // namespace quillbay::testing
