#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "events/bus.hpp"
#include "json/writer.hpp"
#include "platform/shell_handle.hpp"
#include "runtime/task.hpp"

namespace quillbay {

enum class TransferDirection : std::uint8_t { outgoing, incoming };

// "outgoing" or "incoming".
std::string_view transfer_direction_name(TransferDirection direction);
TransferDirection transfer_direction(bool outgoing);

// Page payloads, each written as a compact JSON object with its members in
// field order.
struct SignalingStatePayload {
  SignalingState state = SignalingState::disconnected;
};

struct PeerConnectionStatePayload {
  std::string device_id;
  PeerConnectionState state = PeerConnectionState::disconnected;
};

// "file-transfer-started" and "file-transfer-completed".
struct FileTransferPayload {
  std::string transfer_id;
  std::string device_id;
  std::string file_name;
  TransferDirection direction = TransferDirection::incoming;
  std::uint64_t total_bytes = 0;
};

struct FileTransferProgressPayload {
  std::string transfer_id;
  std::string device_id;
  TransferDirection direction = TransferDirection::incoming;
  std::uint64_t transferred_bytes = 0;
  std::uint64_t total_bytes = 0;
};

struct FileTransferFailedPayload {
  std::string transfer_id;
  std::string device_id;
  std::optional<std::string> file_name;  // null when absent
  TransferDirection direction = TransferDirection::incoming;
  std::string message;
};

struct CurrentDeviceRemovedPayload {
  std::string device_id;
};

json::Ordered to_json(const SignalingStatePayload& payload);
json::Ordered to_json(const PeerConnectionStatePayload& payload);
json::Ordered to_json(const FileTransferPayload& payload);
json::Ordered to_json(const FileTransferProgressPayload& payload);
json::Ordered to_json(const FileTransferFailedPayload& payload);
json::Ordered to_json(const CurrentDeviceRemovedPayload& payload);
// The "online-peers-updated" payload: an array of OnlineDevice objects.
json::Ordered to_json(const std::vector<OnlineDevice>& devices);

// Compact texts of the payloads; they fail only on texts that are not UTF-8.
Result<std::string> serialize_payload(const json::Ordered& payload);

// The bridge's part of the application context.
struct EventBridge {
  explicit EventBridge(EventBus bus) : events(std::move(bus)) {}

  EventBus events;  // used only to subscribe
  std::mutex task_mutex;
  std::optional<TaskHandle> task;
};

// Starts the bridge task on `executor` once; later calls do nothing.
void start_event_bridge(EventBridge& bridge, std::shared_ptr<ShellHandle> shell,
                        const boost::asio::any_io_executor& executor);

// The bridge task: emits every event to the page, in order, until the bus closes.
boost::asio::awaitable<void> run_event_bridge(EventReceiver receiver, std::shared_ptr<ShellHandle> shell);

// Emits one event to the page under its page-event name; a failure is logged.
void emit_application_event(ShellHandle& shell, ApplicationEvent event);

// Emits "current-device-removed" for this device straight to the page, past
// the bus; fails with the shell's text.
VoidResult emit_current_device_removed(ShellHandle& shell, std::string device_id);

}  // namespace quillbay
