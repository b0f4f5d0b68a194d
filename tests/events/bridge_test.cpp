/*
 * Checks how application events become page events. emit_application_event is first run directly
 * against a RecordingShell for each row of one table, and payload serialization is checked for its
 * exact text. A fixture then starts the event bridge on a runtime's executor and publishes on the
 * bus to watch the bridge forward events. Because the bridge runs on another thread, those tests
 * wait on the shell's emit count and sometimes sleep briefly before reading what was logged.
 */
#include "events/bridge.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "events/bus.hpp"
#include "recording_shell.hpp"
#include "runtime/runtime.hpp"

namespace quillbay::testing {
namespace {

// One row per event kind: the page event name, the exact compact payload text the page must
// receive, and the stderr line expected when the shell's emit fails with "page gone". Signaling
// and device-list events log under "[events]", transfer events under "[event-bridge]".
struct EventCase {
  const char* label;
  ApplicationEvent event;
  const char* page_event;
  const char* payload;
  const char* failure_line;
};

// Edge cases covered: an escaped quote in a device name, an empty device list giving "[]", the
// largest 64-bit byte count 18446744073709551615 passing through unchanged, a zero total, and a
// missing file name written as null rather than left out.
std::vector<EventCase> event_cases() {
  return {
      {"signaling state", SignalingStateChanged{SignalingState::connecting}, "signaling-state-changed",
       R"({"state":"connecting"})", "[events] failed to emit signaling state update: page gone"},
      {"online devices",
       OnlinePeersUpdated{{{"dev-1", "Desk", Platform::linux}, {"dev-2", "Lap\"top", Platform::windows}}},
       "online-peers-updated",
       R"([{"deviceId":"dev-1","name":"Desk","platform":"linux"},{"deviceId":"dev-2","name":"Lap\"top","platform":"windows"}])",
       "[events] failed to emit device-list update: page gone"},
      {"no online devices", OnlinePeersUpdated{}, "online-peers-updated", "[]",
       "[events] failed to emit device-list update: page gone"},
      {"peer state", PeerConnectionStateChanged{"dev-2", PeerConnectionState::disconnected},
       "peer-connection-state-changed", R"({"deviceId":"dev-2","state":"disconnected"})",
       "[events] failed to emit peer connection update: page gone"},
      {"started incoming", FileTransferStarted{"t-1", "dev-2", false, "a.txt", 10}, "file-transfer-started",
       R"({"transferId":"t-1","deviceId":"dev-2","fileName":"a.txt","direction":"incoming","totalBytes":10})",
       "[event-bridge] failed to emit file-transfer-started: page gone"},
      {"progress outgoing", FileTransferProgress{"t-1", "dev-2", true, 4, 18446744073709551615u},
       "file-transfer-progress",
       R"({"transferId":"t-1","deviceId":"dev-2","direction":"outgoing","transferredBytes":4,"totalBytes":18446744073709551615})",
       "[event-bridge] failed to emit file-transfer-progress: page gone"},
      {"completed", FileTransferCompleted{"t-1", "dev-2", true, "a.txt", 0}, "file-transfer-completed",
       R"({"transferId":"t-1","deviceId":"dev-2","fileName":"a.txt","direction":"outgoing","totalBytes":0})",
       "[event-bridge] failed to emit file-transfer-completed: page gone"},
      {"failed without name", FileTransferFailed{"t-2", "dev-3", false, "Disk full", std::nullopt},
       "file-transfer-failed",
       R"({"transferId":"t-2","deviceId":"dev-3","fileName":null,"direction":"incoming","message":"Disk full"})",
       "[event-bridge] failed to emit file-transfer-failed: page gone"},
      {"failed with name", FileTransferFailed{"t-2", "dev-3", true, "Stopped", "b.bin"}, "file-transfer-failed",
       R"({"transferId":"t-2","deviceId":"dev-3","fileName":"b.bin","direction":"outgoing","message":"Stopped"})",
       "[event-bridge] failed to emit file-transfer-failed: page gone"},
  };
}

TEST(EmitApplicationEvent, EachEventBecomesItsPageEventWithItsPayload) {
  for (auto& c : event_cases()) {
    // A fresh shell per case, so emitted() holds only this case's emit.
    RecordingShell shell;
    ::testing::internal::CaptureStdout();
    emit_application_event(shell, c.event);
    const auto out = ::testing::internal::GetCapturedStdout();
    const auto emitted = shell.emitted();
    ASSERT_EQ(emitted.size(), 1u) << c.label;
    EXPECT_EQ(emitted[0].event, c.page_event) << c.label;
    // The payload comparison ignores member order; the text comparison on the next line checks
    // both member order and compact form.
    EXPECT_EQ(emitted[0].payload, nlohmann::json::parse(c.payload)) << c.label;
    EXPECT_EQ(emitted[0].text, c.payload) << c.label;
    // Only the transfer-started event also prints a line on stdout; every other case must print
    // nothing there.
    const bool started = std::string(c.page_event) == "file-transfer-started";
    EXPECT_EQ(out, started ? "[event-bridge] emitting file-transfer-started\n" : "") << c.label;
  }
}

TEST(EmitApplicationEvent, FailedEmitIsLoggedWithTheShellText) {
  for (auto& c : event_cases()) {
    RecordingShell shell;
    // The failing shell still records the emit; only the stderr line is checked here.
    shell.fail_with = "page gone";
    ::testing::internal::CaptureStderr();
    emit_application_event(shell, c.event);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string(c.failure_line) + "\n") << c.label;
  }
}

TEST(EmitApplicationEvent, TextThatIsNotUtf8IsAFailedEmitNotACrash) {
  RecordingShell shell;
  ::testing::internal::CaptureStderr();
  // The 0xff byte makes the file name invalid UTF-8, so serialization fails before the shell is
  // called: the JSON library's message is logged and nothing is recorded.
  emit_application_event(shell, FileTransferFailed{"t", "d", false, "bad", std::string("n\xff.txt")});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[event-bridge] failed to emit file-transfer-failed: string contains invalid UTF-8 characters\n");
  EXPECT_TRUE(shell.emitted().empty());
}

// to_json builds ordered JSON for each payload type and serialize_payload must give exactly this
// text; the single backslash in the device id "dev\1" must come out escaped as two.
TEST(PagePayloads, CompactTextsKeepTheirMemberOrder) {
  struct Case {
    json::Ordered value;
    const char* text;
  };
  const Case cases[] = {
      {to_json(SignalingStatePayload{SignalingState::disconnected}), R"({"state":"disconnected"})"},
      {to_json(PeerConnectionStatePayload{"d", PeerConnectionState::connected}),
       R"({"deviceId":"d","state":"connected"})"},
      {to_json(FileTransferPayload{"t", "d", "f", TransferDirection::outgoing, 5}),
       R"({"transferId":"t","deviceId":"d","fileName":"f","direction":"outgoing","totalBytes":5})"},
      {to_json(FileTransferProgressPayload{"t", "d", TransferDirection::incoming, 1, 2}),
       R"({"transferId":"t","deviceId":"d","direction":"incoming","transferredBytes":1,"totalBytes":2})"},
      {to_json(FileTransferFailedPayload{"t", "d", std::nullopt, TransferDirection::incoming, "m"}),
       R"({"transferId":"t","deviceId":"d","fileName":null,"direction":"incoming","message":"m"})"},
      {to_json(CurrentDeviceRemovedPayload{"dev\\1"}), R"({"deviceId":"dev\\1"})"},
      {to_json(std::vector<OnlineDevice>{{"a", "", Platform::macos}}),
       R"([{"deviceId":"a","name":"","platform":"macos"}])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serialize_payload(c.value), Result<std::string>(c.text));
  }
}

// Distinct device ids let the tests tell events apart and check the order they were emitted in.
ApplicationEvent peer_event(int n) {
  return PeerConnectionStateChanged{"peer-" + std::to_string(n), PeerConnectionState::connected};
}

std::vector<std::string> emitted_peers(const RecordingShell& shell) {
  std::vector<std::string> ids;
  for (const auto& e : shell.emitted()) ids.push_back(e.payload.at("deviceId").get<std::string>());
  return ids;
}

// bus is declared before bridge, which is built from it, so it is initialized first. The shell is
// shared so that the last test can tell from use_count whether the bridge still holds it.
class EventBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { runtime.start(); }

  Runtime runtime{2};
  EventBus bus = create_event_bus();
  EventBridge bridge{bus};
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
};

// Worked numbers: peer-0 is held in the stalled emit, then 65 events are published. The bridge
// reports one skipped, the oldest waiting one, peer-1. After release it emits peer-2 through
// peer-65, 64 events, which with peer-0 makes 65 emits.
TEST_F(EventBridgeTest, StalledBridgeSkipsWhatFellOutAndEmitsTheRestInOrder) {
  shell->stall_first = true;
  start_event_bridge(bridge, shell, runtime.executor());
  publish_event(bus, peer_event(0));
  ASSERT_TRUE(shell->wait_for(1));  // the bridge now hangs in the page's emit

  ::testing::internal::CaptureStderr();
  // While the bridge hangs in emit it receives nothing, so these events pile up on its receiver.
  for (int i = 1; i <= 65; ++i) publish_event(bus, peer_event(i));
  shell->release();
  ASSERT_TRUE(shell->wait_for(65));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[events] bridge skipped 1 application event(s)\n");

  std::vector<std::string> expected{"peer-0"};
  for (int i = 2; i <= 65; ++i) expected.push_back("peer-" + std::to_string(i));
  EXPECT_EQ(emitted_peers(*shell), expected);
}

TEST_F(EventBridgeTest, FailingPageDoesNotStopTheBridge) {
  shell->fail_with = "no window";
  start_event_bridge(bridge, shell, runtime.executor());
  ::testing::internal::CaptureStderr();
  publish_event(bus, peer_event(1));
  publish_event(bus, SignalingStateChanged{SignalingState::connected});
  // wait_for counts emits as soon as they are recorded, which is before emit returns its failure,
  // so the log line for the second event may not be written yet; hence the sleep.
  ASSERT_TRUE(shell->wait_for(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the last line out
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[events] failed to emit peer connection update: no window\n"
            "[events] failed to emit signaling state update: no window\n");
}

TEST_F(EventBridgeTest, EventsBeforeStartAreDroppedAndASecondStartAddsNoBridge) {
  publish_event(bus, peer_event(0));  // nobody listens yet
  start_event_bridge(bridge, shell, runtime.executor());
  // A second start with the same bridge must not subscribe another receiver. receiver_count checks
  // this, and the 50 ms pause gives a duplicate bridge time to show up as extra emits.
  start_event_bridge(bridge, shell, runtime.executor());
  publish_event(bus, peer_event(1));
  publish_event(bus, peer_event(2));
  ASSERT_TRUE(shell->wait_for(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(emitted_peers(*shell), (std::vector<std::string>{"peer-1", "peer-2"}));
  EXPECT_EQ(bus.receiver_count(), 1u);
}

TEST_F(EventBridgeTest, BridgeEndsWhenTheBusClosesAndLetsGoOfTheShell) {
  start_event_bridge(bridge, shell, runtime.executor());
  {
    // The task is read under task_mutex while checking that it exists and is still running.
    std::lock_guard lock(bridge.task_mutex);
    ASSERT_TRUE(bridge.task);
    EXPECT_FALSE(bridge.task->finished());
  }
  publish_event(bus, peer_event(1));
  ASSERT_TRUE(shell->wait_for(1));
  // The test's bus and the bridge's copy are both replaced by empty buses, so no handle to the
  // original bus is left and the task is expected to finish by itself.
  bus = EventBus();
  bridge.events = EventBus();
  // Polls for at most 400 × 5 ms, that is 2 seconds.
  for (int i = 0; i < 400 && !bridge.task->finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(bridge.task->finished());
  // A count of 1 means the finished task has dropped its copy of the shell.
  EXPECT_EQ(shell.use_count(), 1);
}

}  // namespace
}  // namespace quillbay::testing
