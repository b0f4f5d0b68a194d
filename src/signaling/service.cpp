#include "signaling/service.hpp"

#include <random>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "events/bridge.hpp"
#include "identity/manager.hpp"
#include "log/log.hpp"
#include "signaling/client.hpp"

namespace quillbay {

namespace {

void log_failure(const VoidResult& result) {
  if (!result) {
    log::signaling.error(result.error());
  }
}

std::uint64_t jitter_millis() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  return random() % 1000;
}

boost::asio::awaitable<void> timer_sleep(std::chrono::milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

std::optional<OutboundSender> take_sender(OutboundSlot& slot) {
  std::lock_guard lock(slot.mutex);
  return std::exchange(slot.sender, std::nullopt);
}

void revoke(SignalingServiceTask& task) {
  log::signaling.info("device was revoked");
  take_sender(*task.outbound_slot);
  log_failure(replace_online_devices(*task.online_devices, task.event_sender, {}));
  log_failure(set_signaling_state(*task.connection_state, task.event_sender, SignalingState::disconnected));
  task.running->store(false);
  if (auto removed = remove_device_identity(*task.shell); !removed) {
    log::identity.error("could not clear revoked identity: " + removed.error());
  }
  if (auto emitted = emit_current_device_removed(*task.shell, task.device_id); !emitted) {
    log::application.error("could not emit current-device-removed: " + emitted.error());
  }
}

}  // namespace

SignalingService create_signaling_service(EventBus event_sender) {
  return SignalingService{
      std::make_shared<SignalingStateCell>(),
      std::make_shared<std::atomic<bool>>(false),
      std::move(event_sender),
      std::make_shared<OnlineDevicesCell>(),
      std::make_shared<OutboundSlot>(),
      std::make_shared<SignalingTaskSlot>(),
  };
}

VoidResult start_signaling_service(SignalingService& service, const boost::asio::any_io_executor& executor,
                                   std::shared_ptr<const DeviceCredentials> credentials,
                                   std::shared_ptr<RelayTarget> manager, std::shared_ptr<ShellHandle> shell,
                                   std::string device_id) {
  return start_signaling_service(service, executor, std::move(credentials), std::move(manager), std::move(shell),
                                 std::move(device_id), SignalingServiceOptions{});
}

VoidResult start_signaling_service(SignalingService& service, const boost::asio::any_io_executor& executor,
                                   std::shared_ptr<const DeviceCredentials> credentials,
                                   std::shared_ptr<RelayTarget> manager, std::shared_ptr<ShellHandle> shell,
                                   std::string device_id, SignalingServiceOptions options) {
  if (service.running->exchange(true)) {
    return {};
  }
  std::lock_guard lock(service.task_slot->mutex);
  // A handle still in the slot belongs to a task that has ended.
  service.task_slot->task.reset();
  SignalingServiceTask task{
      service.connection_state, service.running,    service.event_sender, service.online_devices, service.outbound_slot,
      std::move(credentials),   std::move(manager), std::move(shell),     std::move(device_id),   std::move(options)};
  service.task_slot->task = spawn_task(executor, run_signaling_service(std::move(task)));
  return {};
}

Result<SignalingState> read_signaling_state(const SignalingService& service) {
  std::shared_lock lock(service.connection_state->mutex);
  return service.connection_state->state;
}

VoidResult set_signaling_state(SignalingStateCell& connection_state, const EventBus& event_sender,
                               SignalingState state) {
  {
    std::unique_lock lock(connection_state.mutex);
    if (connection_state.state == state) {
      return {};
    }
    connection_state.state = state;
  }
  publish_event(event_sender, SignalingStateChanged{state});
  return {};
}

Result<std::vector<OnlineDevice>> read_online_devices(const SignalingService& service) {
  std::shared_lock lock(service.online_devices->mutex);
  return service.online_devices->devices;
}

VoidResult replace_online_devices(OnlineDevicesCell& online_devices, const EventBus& event_sender,
                                  std::vector<OnlineDevice> devices) {
  {
    std::unique_lock lock(online_devices.mutex);
    online_devices.devices = devices;
  }
  publish_event(event_sender, OnlinePeersUpdated{std::move(devices)});
  return {};
}

Result<CandidateSink> create_candidate_sink(const SignalingService& service) {
  std::optional<OutboundSender> sender;
  {
    std::lock_guard lock(service.outbound_slot->mutex);
    if (!service.outbound_slot->sender) {
      return failure("The signaling service is not running.");
    }
    sender = service.outbound_slot->sender->clone();
  }
  return CandidateSink(std::move(*sender));
}

VoidResult queue_signaling_offer(const SignalingService& service, const std::string& device_id, std::string sdp) {
  std::lock_guard lock(service.outbound_slot->mutex);
  if (!service.outbound_slot->sender) {
    return failure("The signaling service is not running.");
  }
  if (!service.outbound_slot->sender->send(OutgoingSignalingMessage::offer(device_id, std::move(sdp)))) {
    return failure("Could not queue the signaling offer.");
  }
  log::signaling.info("queued offer for " + device_id);
  return {};
}

boost::asio::awaitable<void> run_signaling_service(SignalingServiceTask task) {
  using namespace std::chrono;
  const SignalingSleep sleep = task.options.sleep ? task.options.sleep : SignalingSleep(timer_sleep);
  const auto executor = co_await boost::asio::this_coro::executor;
  seconds delay{1};
  for (;;) {
    log_failure(set_signaling_state(*task.connection_state, task.event_sender, SignalingState::connecting));
    auto [sender, receiver] = make_unbounded_queue<OutgoingSignalingMessage>();
    {
      std::lock_guard lock(task.outbound_slot->mutex);
      task.outbound_slot->sender = sender.clone();
    }
    auto registration_completed = std::make_shared<std::atomic<bool>>(false);
    SignalingSessionInputs inputs{.endpoint = task.options.endpoints.signaling_url,
                                  .extra_root_certificates = task.options.endpoints.extra_root_certificates,
                                  .device_id = task.credentials->identity.device_id,
                                  .credentials = task.credentials,
                                  .connection_state = task.connection_state,
                                  .event_sender = task.event_sender,
                                  .online_devices = task.online_devices,
                                  .manager = task.manager,
                                  .receiver = std::move(receiver),
                                  .relay_sender = sender.clone(),
                                  .registration_completed = registration_completed,
                                  .registration_timeout = task.options.registration_timeout,
                                  .alongside_session = task.options.alongside_session};
    const SignalingSessionOutcome outcome = co_await run_signaling_session(std::move(inputs), executor);
    if (outcome.is_revoked()) {
      revoke(task);
      co_return;
    }
    log::signaling.error("connection lost: " + outcome.message());
    take_sender(*task.outbound_slot);
    log_failure(replace_online_devices(*task.online_devices, task.event_sender, {}));
    log_failure(set_signaling_state(*task.connection_state, task.event_sender, SignalingState::disconnected));
    if (registration_completed->load()) {
      delay = seconds{1};
    }
    log::signaling.info("reconnecting in " + std::to_string(delay.count()) + " seconds");
    co_await sleep(duration_cast<milliseconds>(delay) + milliseconds{jitter_millis()});
    delay = std::min(delay * 2, seconds{30});
  }
}

}  // namespace quillbay
