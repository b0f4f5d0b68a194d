#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "events/signaling_state.hpp"
#include "records/records.hpp"
#include "runtime/broadcast.hpp"

namespace quillbay {

// A peer's connection state as the page sees it.
enum class PeerConnectionState : std::uint8_t {
  connected,     // its data channel is open
  disconnected,  // its data channel closed
};

// "connected" or "disconnected".
std::string_view peer_connection_state_name(PeerConnectionState state);

// Every transfer event names the transfer, the peer and whether this device
// sends (`outgoing`) or receives.
struct FileTransferStarted {
  std::string transfer_id;
  std::string device_id;
  bool outgoing = false;
  std::string file_name;
  std::uint64_t total_bytes = 0;
};

struct FileTransferProgress {
  std::string transfer_id;
  std::string device_id;
  bool outgoing = false;
  std::uint64_t transferred_bytes = 0;
  std::uint64_t total_bytes = 0;
};

struct FileTransferCompleted {
  std::string transfer_id;
  std::string device_id;
  bool outgoing = false;
  std::string file_name;
  std::uint64_t total_bytes = 0;
};

struct FileTransferFailed {
  std::string transfer_id;
  std::string device_id;
  bool outgoing = false;
  std::string message;
  std::optional<std::string> file_name;  // absent when no name is available
};

using FileTransferEvent =
    std::variant<FileTransferStarted, FileTransferProgress, FileTransferCompleted, FileTransferFailed>;

struct SignalingStateChanged {
  SignalingState state = SignalingState::disconnected;
};

struct OnlinePeersUpdated {
  std::vector<OnlineDevice> devices;
};

struct PeerConnectionStateChanged {
  std::string device_id;
  PeerConnectionState state = PeerConnectionState::disconnected;
};

// The internal event carried by the bus. A FileTransfer* struct converts to
// it directly.
using ApplicationEvent =
    std::variant<SignalingStateChanged, OnlinePeersUpdated, PeerConnectionStateChanged, FileTransferEvent>;

inline constexpr std::size_t event_bus_capacity = 64;

// The sending end of the event bus; copies are further senders. The bus
// closes when every sender is gone.
using EventBus = BroadcastSender<ApplicationEvent>;
using EventReceiver = BroadcastReceiver<ApplicationEvent>;

// A bus with room for event_bus_capacity events and no subscriber yet.
EventBus create_event_bus();

// Puts one event on the bus. Without a subscriber it is dropped silently.
// Never waits.
void publish_event(const EventBus& bus, ApplicationEvent event);

}  // namespace quillbay
