// Device management through the page commands, against the local cloud.

#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "application/app_harness.hpp"
#include "application/context.hpp"
#include "application/setup.hpp"
#include "runtime/runtime.hpp"
#include "support/local_cloud.hpp"

namespace quillbay::testing {
namespace {

using nlohmann::json;

constexpr const char* device_a = "device-a";
constexpr const char* device_b = "device-b";

class DeviceCommands : public ::testing::Test {
 protected:
  // The steps run in a fixed order: the cloud must be up, the runtime started, and both identities
  // enrolled before setup_application. The last wait means every test begins after the cloud sees
  // device_a online.
  void SetUp() override {
    ASSERT_EQ(cloud.error(), "");
    runtime.start();
    auto a = store_new_identity(*shell, device_a, "Laptop");
    ASSERT_EQ(cloud.enroll(*a), VoidResult{});
    // The second shell exists only to store device_b's identity for enrollment, and it is
    // destroyed when SetUp returns. The cloud then knows two devices, but only device_a is local
    // to the fixture's shell.
    RuntimeShell other(runtime.executor());
    auto b = store_new_identity(other, device_b, "Desktop");
    ASSERT_EQ(cloud.enroll(*b), VoidResult{});
    const Endpoints endpoints{cloud.api_base_url(), cloud.signaling_url(), read_text_file(LocalCloud::dev_ca_file())};
    ASSERT_EQ(setup_application(shell, endpoints), VoidResult{});
    ASSERT_EQ(cloud.wait_until_online(device_a), VoidResult{});
  }

  // Runs remove_managed_devices and answers how many "current-device-removed"
  // events had been emitted when its answer came.
  std::size_t events_before_answer(const json& arguments, Result<std::string>& answer) {
    std::promise<Result<std::string>> promise;
    auto future = promise.get_future();
    // The callback may run on another thread, so the count it writes is atomic and is read only
    // after future.get().
    std::atomic<std::size_t> seen{0};
    handle_invocation(Invocation{"remove_managed_devices", arguments,
                                 [&](Result<std::string> value) {
                                   // Counting inside the callback fixes the number at the moment
                                   // of the answer. Events that the signaling service emits later
                                   // do not change it.
                                   seen = shell->emitted("current-device-removed").size();
                                   promise.set_value(std::move(value));
                                 },
                                 shell});
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    answer = future.get();
    return seen;
  }

  // Counts the cloud's logged requests to the removal endpoint. If the log cannot be read, it
  // records a failure and answers 0.
  std::size_t removal_requests() {
    std::size_t count = 0;
    const auto log = cloud.requests();
    EXPECT_TRUE(log.has_value());
    if (!log) return count;
    for (const auto& entry : log->at("requests")) {
      // The comparison adds 1 for a match and 0 otherwise.
      count += entry.at("path") == "/api/v1/devices/remove";
    }
    return count;
  }

  // Members are built in declaration order, so runtime exists before shell takes its executor.
  // They are destroyed in reverse, so the cloud outlives both.
  LocalCloud cloud;
  Runtime runtime{3};
  std::shared_ptr<RuntimeShell> shell = std::make_shared<RuntimeShell>(runtime.executor());
};

TEST_F(DeviceCommands, ListsAndRenamesWithTheServersAnswers) {
  EXPECT_EQ(value_of(call(shell, "initialize_application")),
            json::parse(R"({"identity":{"deviceId":"device-a","deviceKeyId":"key-device-a","deviceName":"Laptop",)"
                        R"("platform":"linux"}})"));

  // The assertions depend on the server's order: device_a first and flagged current, device_b
  // second.
  auto devices = value_of(call(shell, "get_managed_devices"));
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].at("deviceId"), device_a);
  EXPECT_EQ(devices[0].at("current"), true);
  EXPECT_EQ(devices[1].at("deviceId"), device_b);
  EXPECT_EQ(devices[1].at("name"), "Desktop");
  EXPECT_EQ(devices[1].at("current"), false);

  // The blanks go to the server, which trims them; the answer is its own.
  EXPECT_EQ(value_of(call(shell, "rename_managed_device", {{"deviceId", device_b}, {"name", "  Work PC  "}})),
            json({{"deviceId", device_b}, {"name", "Work PC"}}));
  // Listing again shows that the server stored its trimmed name, not the blanks that were sent.
  EXPECT_EQ(value_of(call(shell, "get_managed_devices"))[1].at("name"), "Work PC");
  // Blank names are the server's to refuse.
  EXPECT_EQ(call(shell, "rename_managed_device", {{"deviceId", device_b}, {"name", "   "}}).value.error(),
            "The device name must not be empty.");
}

// ru_maxrss is the process's peak resident size, which Linux reports in kilobytes. Because it is a
// high-water mark, a difference between two readings only shows growth of the peak.
long peak_memory_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A server whose answer never ends: the command fails once the answer passes
// the size limit, in the operation's transport-failure words, and the
// process's memory stays where it was.
TEST_F(DeviceCommands, AnAnswerThatNeverEndsFailsAtTheSizeLimit) {
  // With this switch, the list-devices route streams an answer that never ends.
  ASSERT_EQ(cloud.set_switch({{"route", "list-devices"}, {"endless", true}}), VoidResult{});
  const long before = peak_memory_kib();
  auto answer = call(shell, "get_managed_devices");
  ASSERT_FALSE(answer.value.has_value());
  EXPECT_EQ(answer.value.error(), "Could not retrieve managed devices: the response from localhost:" +
                                      std::to_string(cloud.port()) + " is larger than 1 MiB");
  // The ceiling is 64 * 1024 KiB, or 64 MiB, of peak growth. Buffering the endless answer without
  // the 1 MiB limit would go past it.
  EXPECT_LT(peak_memory_kib() - before, 64 * 1024);

  // After the switches are cleared, the same command succeeds, so the failure left the shell
  // usable.
  ASSERT_EQ(cloud.clear_switches(), VoidResult{});
  EXPECT_TRUE(call(shell, "get_managed_devices").value.has_value());
}

TEST_F(DeviceCommands, RemovingOtherDevicesLeavesThisOneAlone) {
  EXPECT_EQ(call(shell, "remove_managed_devices", {{"deviceIds", json::array()}}).value.error(),
            "At least one device must be selected.");
  // No removal request reached the server, so the empty selection was refused locally.
  EXPECT_EQ(removal_requests(), 0u);

  EXPECT_EQ(value_of(call(shell, "remove_managed_devices", {{"deviceIds", {device_b}}})),
            json({{"revokedDeviceIds", {device_b}}}));
  // Removing only other devices keeps the identity file, the key, and the working commands.
  EXPECT_TRUE(std::filesystem::exists(shell->identity_file()));
  EXPECT_TRUE(shell->has_key());
  EXPECT_TRUE(shell->emitted("current-device-removed").empty());
  EXPECT_TRUE(call(shell, "initialize_application").value.has_value());
  EXPECT_TRUE(call(shell, "get_managed_devices").value.has_value());
}

TEST_F(DeviceCommands, RemovingThisDeviceForgetsItsIdentityAndTellsThePageFirst) {
  Result<std::string> answer;
  // The signaling service may emit the event too, once the server has closed
  // the revoked device's session; at least one came before the answer.
  EXPECT_GE(events_before_answer({{"deviceIds", {device_b, device_a}}}, answer), 1u);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(json::parse(*answer), json({{"revokedDeviceIds", {device_b, device_a}}}));

  EXPECT_FALSE(std::filesystem::exists(shell->identity_file()));
  EXPECT_FALSE(shell->has_key());
  const auto events = shell->emitted("current-device-removed");
  ASSERT_FALSE(events.empty());
  // The first event names the removed local device.
  EXPECT_EQ(events[0], json({{"deviceId", device_a}}));

  // With the identity gone, each command gives its empty-slot message, and clear_revoked_runtime
  // still answers "null".
  EXPECT_EQ(call(shell, "initialize_application").value.error(), no_device_identity_message);
  EXPECT_EQ(call(shell, "get_managed_devices").value.error(), no_device_management_message);
  EXPECT_EQ(call(shell, "connect_to_peer", {{"deviceId", device_b}}).value.error(), no_peer_connections_message);
  EXPECT_EQ(call(shell, "clear_revoked_runtime").value, std::string("null"));
}

TEST_F(DeviceCommands, AFailedReportStillLeavesTheDeviceForgotten) {
  // The hook fails only the removal event and lets every other event through.
  shell->set_emit_hook([](const std::string& name, const nlohmann::json&) -> VoidResult {
    if (name == "current-device-removed") return failure("the page is gone");
    return {};
  });
  // The error says the removal went through, and the checks below show that the identity was
  // forgotten anyway.
  EXPECT_EQ(call(shell, "remove_managed_devices", {{"deviceIds", {device_a}}}).value.error(),
            "The device was removed, but the application could not report the local revocation: the page is gone");
  EXPECT_FALSE(std::filesystem::exists(shell->identity_file()));
  EXPECT_FALSE(shell->has_key());
  EXPECT_EQ(call(shell, "initialize_application").value.error(), no_device_identity_message);
}

TEST_F(DeviceCommands, OnlyTheServersListDecidesWhetherThisDeviceWasRemoved) {
  struct Case {
    const char* name;
    json request;
    const char* server_body;
    bool forgotten;
  };
  // The cases run in this order on purpose. The first keeps the identity, so the second still has
  // one to forget. In the second, device_a is listed twice, yet one event is expected.
  const Case cases[] = {
      {"named but left out", {device_a}, R"({"revokedDeviceIds":["device-b"]})", false},
      {"listed twice", {device_b}, R"({"revokedDeviceIds":["device-a","device-a"]})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(cloud.set_switch({{"route", "remove-devices"},
                                {"status", 200},
                                {"body", c.server_body},
                                {"contentType", "application/json"}}),
              VoidResult{});
    // The server revokes nothing here, so only the command can emit.
    Result<std::string> answer;
    EXPECT_EQ(events_before_answer({{"deviceIds", c.request}}, answer), c.forgotten ? 1u : 0u);
    // The command answers with the server's body unchanged.
    EXPECT_EQ(answer, c.server_body);
    EXPECT_EQ(std::filesystem::exists(shell->identity_file()), !c.forgotten);
    EXPECT_EQ(shell->emitted("current-device-removed").size(), c.forgotten ? 1u : 0u);
  }
}

TEST_F(DeviceCommands, AsynchronousCommandsRunConcurrently) {
  ASSERT_EQ(cloud.set_switch({{"route", "rename-device"}, {"hang", true}}), VoidResult{});
  auto renamed = std::make_shared<std::atomic<bool>>(false);
  // The callback holds a shared_ptr to the flag, so it stays valid even if the hanging rename
  // answers after the test body has returned.
  handle_invocation(Invocation{"rename_managed_device",
                               {{"deviceId", device_b}, {"name", "Never"}},
                               [renamed](Result<std::string>) { renamed->store(true); },
                               shell});
  // The hanging rename does not hold up the next command.
  EXPECT_EQ(value_of(call(shell, "get_managed_devices")).size(), 2u);
  // get_managed_devices answered while the rename was still pending.
  EXPECT_FALSE(renamed->load());
}

}  // namespace
}  // namespace quillbay::testing
