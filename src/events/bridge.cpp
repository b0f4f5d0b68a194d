/*
 * Turns application events from the bus into page events. A task subscribed to the bus receives
 * each event, and page_event maps its variant alternative to a page-event name, a log component, a
 * failure phrase and a JSON payload. emit_application_event then checks that the payload can be
 * written before handing it to the shell. The to_json overloads build each payload with its keys
 * in a fixed order. start_event_bridge guards the single task with the bridge's mutex, so only the
 * first call spawns it.
 */
#include "events/bridge.hpp"

#include <string>
#include <utility>
#include <variant>

#include "log/log.hpp"

namespace quillbay {

namespace {

// A page event, and the component and words of the line that reports a
// failed emit of it.
struct PageEvent {
  const char* name;
  // Transfer events report through event_bridge; signaling, peer-list and peer-connection events
  // report through events.
  const Logger* log;
  // Prefix of the error line; the cause is appended after ": ".
  const char* failure;
  json::Ordered payload;
};

// Merges the lambdas into one visitor, so std::visit picks the lambda that matches the
// alternative's type.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Takes the event by value so each lambda can move its strings into the payload; each bool
// outgoing becomes a TransferDirection.
PageEvent page_event(FileTransferEvent event) {
  return std::visit(
      Overloaded{
          [](FileTransferStarted& e) {
            return PageEvent{
                "file-transfer-started", &log::event_bridge, "failed to emit file-transfer-started",
                to_json(FileTransferPayload{std::move(e.transfer_id), std::move(e.device_id), std::move(e.file_name),
                                            transfer_direction(e.outgoing), e.total_bytes})};
          },
          [](FileTransferProgress& e) {
            return PageEvent{"file-transfer-progress", &log::event_bridge, "failed to emit file-transfer-progress",
                             to_json(FileTransferProgressPayload{std::move(e.transfer_id), std::move(e.device_id),
                                                                 transfer_direction(e.outgoing), e.transferred_bytes,
                                                                 e.total_bytes})};
          },
          [](FileTransferCompleted& e) {
            return PageEvent{
                "file-transfer-completed", &log::event_bridge, "failed to emit file-transfer-completed",
                to_json(FileTransferPayload{std::move(e.transfer_id), std::move(e.device_id), std::move(e.file_name),
                                            transfer_direction(e.outgoing), e.total_bytes})};
          },
          [](FileTransferFailed& e) {
            // The optional file name is kept optional here and written as null by to_json; message
            // moves from before the name to the last field.
            return PageEvent{"file-transfer-failed", &log::event_bridge, "failed to emit file-transfer-failed",
                             to_json(FileTransferFailedPayload{std::move(e.transfer_id), std::move(e.device_id),
                                                               std::move(e.file_name), transfer_direction(e.outgoing),
                                                               std::move(e.message)})};
          },
      },
      event);
}

// Transfer events sit one level deeper, inside FileTransferEvent, so that alternative recurses
// into the transfer overload.
PageEvent page_event(ApplicationEvent event) {
  return std::visit(
      Overloaded{
          [](SignalingStateChanged& e) {
            return PageEvent{"signaling-state-changed", &log::events, "failed to emit signaling state update",
                             to_json(SignalingStatePayload{e.state})};
          },
          [](OnlinePeersUpdated& e) {
            // The failure wording differs from the event name, and the payload is a bare array
            // rather than an object.
            return PageEvent{"online-peers-updated", &log::events, "failed to emit device-list update",
                             to_json(e.devices)};
          },
          [](PeerConnectionStateChanged& e) {
            return PageEvent{"peer-connection-state-changed", &log::events, "failed to emit peer connection update",
                             to_json(PeerConnectionStatePayload{std::move(e.device_id), e.state})};
          },
          [](FileTransferEvent& e) { return page_event(std::move(e)); },
      },
      event);
}

}  // namespace

std::string_view transfer_direction_name(TransferDirection direction) {
  // Anything other than outgoing yields "incoming".
  return direction == TransferDirection::outgoing ? "outgoing" : "incoming";
}

TransferDirection transfer_direction(bool outgoing) {
  return outgoing ? TransferDirection::outgoing : TransferDirection::incoming;
}

json::Ordered to_json(const SignalingStatePayload& payload) {
  json::Ordered out = json::Ordered::object();
  out["state"] = std::string(signaling_state_name(payload.state));
  return out;
}

json::Ordered to_json(const PeerConnectionStatePayload& payload) {
  json::Ordered out = json::Ordered::object();
  out["deviceId"] = payload.device_id;
  out["state"] = std::string(peer_connection_state_name(payload.state));
  return out;
}

json::Ordered to_json(const FileTransferPayload& payload) {
  json::Ordered out = json::Ordered::object();
  out["transferId"] = payload.transfer_id;
  out["deviceId"] = payload.device_id;
  out["fileName"] = payload.file_name;
  out["direction"] = std::string(transfer_direction_name(payload.direction));
  out["totalBytes"] = payload.total_bytes;
  return out;
}

json::Ordered to_json(const FileTransferProgressPayload& payload) {
  json::Ordered out = json::Ordered::object();
  out["transferId"] = payload.transfer_id;
  out["deviceId"] = payload.device_id;
  out["direction"] = std::string(transfer_direction_name(payload.direction));
  out["transferredBytes"] = payload.transferred_bytes;
  out["totalBytes"] = payload.total_bytes;
  return out;
}

json::Ordered to_json(const FileTransferFailedPayload& payload) {
  json::Ordered out = json::Ordered::object();
  out["transferId"] = payload.transfer_id;
  out["deviceId"] = payload.device_id;
  // An absent name becomes JSON null rather than a missing key, so "fileName" is always present.
  out["fileName"] = payload.file_name ? json::Ordered(*payload.file_name) : json::Ordered(nullptr);
  out["direction"] = std::string(transfer_direction_name(payload.direction));
  out["message"] = payload.message;
  return out;
}

json::Ordered to_json(const CurrentDeviceRemovedPayload& payload) {
  json::Ordered out = json::Ordered::object();
  out["deviceId"] = payload.device_id;
  return out;
}

json::Ordered to_json(const std::vector<OnlineDevice>& devices) {
  // An empty list gives []; each device converts through its own to_json overload, in list order.
  json::Ordered out = json::Ordered::array();
  for (const auto& device : devices) {
    out.push_back(to_json(device));
  }
  return out;
}

// emit_application_event uses this only as a check: the text is discarded and the shell is given
// the JSON value itself.
Result<std::string> serialize_payload(const json::Ordered& payload) {
  return json::write(payload, json::Layout::compact);
}

void start_event_bridge(EventBridge& bridge, std::shared_ptr<ShellHandle> shell,
                        const boost::asio::any_io_executor& executor) {
  // Holding the mutex across the check and the spawn means two concurrent calls cannot both find
  // the slot empty.
  std::lock_guard lock(bridge.task_mutex);
  if (bridge.task) {
    return;
  }
  // The receiver is subscribed here, before the task first runs, and is moved into the coroutine.
  bridge.task = spawn_task(executor, run_event_bridge(bridge.events.subscribe(), std::move(shell)));
}

// Any receive result that is neither an event nor a lag notice ends the task. A lag reports how
// many events this receiver skipped; the count is logged and the loop continues with the next
// event.
boost::asio::awaitable<void> run_event_bridge(EventReceiver receiver, std::shared_ptr<ShellHandle> shell) {
  for (;;) {
    auto result = co_await receiver.receive();
    if (auto* event = std::get_if<ApplicationEvent>(&result)) {
      emit_application_event(*shell, std::move(*event));
    } else if (auto* lagged = std::get_if<BroadcastLagged>(&result)) {
      log::events.error("bridge skipped " + std::to_string(lagged->skipped) + " application event(s)");
    } else {
      co_return;
    }
  }
}

VoidResult emit_current_device_removed(ShellHandle& shell, std::string device_id) {
  // Sends {"deviceId": ...} and returns the shell's result as it is; unlike
  // emit_application_event, it neither pre-checks the text nor logs.
  return shell.emit("current-device-removed", to_json(CurrentDeviceRemovedPayload{std::move(device_id)}));
}

void emit_application_event(ShellHandle& shell, ApplicationEvent event) {
  // This must be read before the event is moved into page_event, which empties its strings.
  const bool started = std::holds_alternative<FileTransferEvent>(event) &&
                       std::holds_alternative<FileTransferStarted>(std::get<FileTransferEvent>(event));
  auto page = page_event(std::move(event));
  if (started) {
    log::event_bridge.info("emitting file-transfer-started");
  }
  // The shell writes the payload as JSON; a text that is not UTF-8 cannot be
  // written, so it counts as a failed emit instead of reaching the writer.
  if (auto text = serialize_payload(page.payload); !text) {
    page.log->error(std::string(page.failure) + ": " + text.error());
    return;
  }
  // Emit failures are logged with the same prefix and not returned, so callers never learn of
  // them.
  if (auto sent = shell.emit(page.name, page.payload); !sent) {
    page.log->error(std::string(page.failure) + ": " + sent.error());
  }
}

}  // namespace quillbay
