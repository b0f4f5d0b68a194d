#pragma once

// The signaling service: the cells through which the rest of the program sees
// the signaling side, and the task that keeps one session after another open.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "events/bus.hpp"
#include "http/built_in.hpp"
#include "platform/shell_handle.hpp"
#include "records/records.hpp"
#include "runtime/task.hpp"
#include "signaling/outbound.hpp"
#include "signaling/relay.hpp"

namespace quillbay {

struct SignalingStateCell {
  mutable std::shared_mutex mutex;
  SignalingState state = SignalingState::disconnected;
};

struct OnlineDevicesCell {
  mutable std::shared_mutex mutex;
  std::vector<OnlineDevice> devices;
};

// The sender of the current attempt's queue; empty between attempts.
struct OutboundSlot {
  std::mutex mutex;
  std::optional<OutboundSender> sender;
};

struct SignalingTaskSlot {
  std::mutex mutex;
  std::optional<TaskHandle> task;
};

struct SignalingService {
  std::shared_ptr<SignalingStateCell> connection_state;
  std::shared_ptr<std::atomic<bool>> running;
  EventBus event_sender;
  std::shared_ptr<OnlineDevicesCell> online_devices;
  std::shared_ptr<OutboundSlot> outbound_slot;
  std::shared_ptr<SignalingTaskSlot> task_slot;
};

// Waits for the given time; the service's reconnect delays go through it.
using SignalingSleep = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

// A task that runs alongside each session: started when the session begins
// to connect, cancelled when it ends, however it ends.
using SessionTask = std::function<boost::asio::awaitable<void>()>;

// Settings that tests change; the program uses the defaults but for
// `alongside_session`, which the application context gives.
struct SignalingServiceOptions {
  Endpoints endpoints = built_in_endpoints();
  SignalingSleep sleep;  // empty: a steady timer
  std::chrono::milliseconds registration_timeout{10000};
  SessionTask alongside_session;  // empty: none
};

// What the service task works on: its own references to the cells.
struct SignalingServiceTask {
  std::shared_ptr<SignalingStateCell> connection_state;
  std::shared_ptr<std::atomic<bool>> running;
  EventBus event_sender;
  std::shared_ptr<OnlineDevicesCell> online_devices;
  std::shared_ptr<OutboundSlot> outbound_slot;
  std::shared_ptr<const DeviceCredentials> credentials;
  std::shared_ptr<RelayTarget> manager;
  std::shared_ptr<ShellHandle> shell;
  std::string device_id;
  SignalingServiceOptions options;
};

SignalingService create_signaling_service(EventBus event_sender);

// Starts the service task on `executor` unless one is running.
VoidResult start_signaling_service(SignalingService& service, const boost::asio::any_io_executor& executor,
                                   std::shared_ptr<const DeviceCredentials> credentials,
                                   std::shared_ptr<RelayTarget> manager, std::shared_ptr<ShellHandle> shell,
                                   std::string device_id);
VoidResult start_signaling_service(SignalingService& service, const boost::asio::any_io_executor& executor,
                                   std::shared_ptr<const DeviceCredentials> credentials,
                                   std::shared_ptr<RelayTarget> manager, std::shared_ptr<ShellHandle> shell,
                                   std::string device_id, SignalingServiceOptions options);

Result<SignalingState> read_signaling_state(const SignalingService& service);
// Publishes SignalingStateChanged when the state changes.
VoidResult set_signaling_state(SignalingStateCell& connection_state, const EventBus& event_sender,
                               SignalingState state);

Result<std::vector<OnlineDevice>> read_online_devices(const SignalingService& service);
// Publishes OnlinePeersUpdated every time.
VoidResult replace_online_devices(OnlineDevicesCell& online_devices, const EventBus& event_sender,
                                  std::vector<OnlineDevice> devices);

// A sink over the current attempt's queue.
Result<CandidateSink> create_candidate_sink(const SignalingService& service);
VoidResult queue_signaling_offer(const SignalingService& service, const std::string& device_id, std::string sdp);

// The service task's body: one session after another, with a growing delay
// between them, until the device is revoked.
boost::asio::awaitable<void> run_signaling_service(SignalingServiceTask task);

}  // namespace quillbay
