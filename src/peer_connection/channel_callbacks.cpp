#include "peer_connection/channel_callbacks.hpp"

#include <optional>
#include <utility>

#include "log/log.hpp"
#include "peer_connection/session_ending.hpp"
#include "peer_connection/transfer_message.hpp"
#include "text/utf8.hpp"

namespace quillbay {

boost::asio::awaitable<void> handle_data_channel_message(std::string peer_device_id,
                                                         std::shared_ptr<DataChannel> channel,
                                                         TransferReceiver receiver, TransferSender sender,
                                                         DataChannelMessage message) {
  if (!message.is_string) {
    co_await receiver.receive_chunk(peer_device_id, std::move(message.data));
    co_return;
  }
  const std::string text = text::decode_utf8_lossy(
      std::string_view(reinterpret_cast<const char*>(message.data.data()), message.data.size()));
  auto parsed = deserialize_transfer_message(text);
  if (!parsed) {
    log::peer_connection.error_from(peer_device_id,
                                    "invalid control message from " + peer_device_id + ": " + parsed.error());
    co_return;
  }
  if (auto* acknowledged = std::get_if<TransferAcknowledged>(&*parsed)) {
    co_await sender.acknowledge(std::move(acknowledged->transfer_id));
    co_return;
  }
  co_await receiver.handle_control_message(peer_device_id, std::move(channel), std::move(*parsed));
}

namespace {

using boost::asio::awaitable;

awaitable<void> handle_peer_connection_state(std::string device_id, RtcPeerConnectionState state,
                                             SessionTeardown teardown) {
  log::peer_connection.info(device_id + " state changed: " + std::string(to_string(state)));
  teardown.opening->set_connection_state(state);
  if (state != RtcPeerConnectionState::failed || teardown.opening->opened()) {
    co_return;
  }
  auto peer_connection = teardown.peer_connection.lock();
  auto sessions = teardown.sessions.lock();
  auto pending = teardown.pending_candidates.lock();
  if (!peer_connection || !sessions || !pending) {
    co_return;
  }
  EndingSession session{.device_id = std::move(device_id),
                        .peer_connection = std::move(peer_connection),
                        .opening = teardown.opening,
                        .sessions = std::move(sessions),
                        .pending = std::move(pending)};
  co_await end_session(SessionEnding::failed_before_open, std::move(session));
}

awaitable<void> log_ice_connection_state(std::string device_id, IceConnectionState state) {
  log::peer_connection.info(device_id + " ICE connection state changed: " + std::string(to_string(state)));
  co_return;
}

awaitable<void> log_ice_gathering_state(std::string device_id, IceGatheringState state) {
  log::peer_connection.info(device_id + " ICE gathering state changed: " + std::string(to_string(state)));
  co_return;
}

awaitable<void> deliver_message(std::string device_id, std::weak_ptr<DataChannel> weak_channel,
                                TransferReceiver receiver, TransferSender sender, DataChannelMessage message) {
  auto channel = weak_channel.lock();
  if (!channel) {
    co_return;
  }
  co_await handle_data_channel_message(std::move(device_id), std::move(channel), std::move(receiver), std::move(sender),
                                       std::move(message));
}

awaitable<void> do_nothing() { co_return; }

}  // namespace

CandidatePayload to_candidate_payload(IceCandidate candidate) {
  return CandidatePayload{std::move(candidate.candidate), std::string(), 0, std::nullopt};
}

IceCandidate to_ice_candidate(const CandidatePayload& payload) {
  return IceCandidate{payload.candidate, payload.sdp_mid, payload.sdp_mline_index, payload.username_fragment};
}

namespace {

boost::asio::awaitable<void> forward_local_candidate(std::string device_id, std::optional<IceCandidate> candidate,
                                                     CandidateSink sink) {
  if (!candidate || candidate->candidate.empty()) {
    co_return;
  }
  sink(std::move(device_id), to_candidate_payload(std::move(*candidate)));
}

}  // namespace

void register_connection_handlers(const std::string& device_id, const std::shared_ptr<PeerConnection>& peer_connection,
                                  CandidateSink sink, SessionTeardown teardown) {
  peer_connection->on_connection_state_change([device_id, teardown](RtcPeerConnectionState state) {
    return handle_peer_connection_state(device_id, state, teardown);
  });
  peer_connection->on_ice_connection_state_change(
      [device_id](IceConnectionState state) { return log_ice_connection_state(device_id, state); });
  peer_connection->on_ice_gathering_state_change(
      [device_id](IceGatheringState state) { return log_ice_gathering_state(device_id, state); });
  peer_connection->on_local_candidate([device_id, sink = std::move(sink)](std::optional<IceCandidate> candidate) {
    return forward_local_candidate(device_id, std::move(candidate), sink);
  });
}

namespace {

boost::asio::awaitable<void> handle_data_channel_open(std::string device_id, EventBus events,
                                                      std::shared_ptr<ChannelOpening> opening) {
  if (opening) {
    opening->mark_opened();
  }
  log::peer_connection.info("data channel opened for " + device_id);
  publish_event(events, PeerConnectionStateChanged{std::move(device_id), PeerConnectionState::connected});
  co_return;
}

boost::asio::awaitable<void> log_data_channel_error(std::string device_id, std::string error) {
  log::peer_connection.error("data channel error for " + device_id + ": " + error);
  co_return;
}

}  // namespace

void register_data_channel_handlers(const std::string& device_id, const std::shared_ptr<DataChannel>& channel,
                                    SessionHandlerContext context) {
  channel->on_open([device_id, events = context.events, opening = context.opening]() {
    return handle_data_channel_open(device_id, events, opening);
  });
  // The channel holds this callback, so the callback holds the channel weakly.
  channel->on_message([device_id, weak_channel = std::weak_ptr<DataChannel>(channel), receiver = context.receiver,
                       sender = context.sender](DataChannelMessage message) {
    return deliver_message(device_id, weak_channel, receiver, sender, std::move(message));
  });
  channel->on_close([device_id, peer_connection = context.peer_connection, sessions = context.sessions,
                     receiver = context.receiver, events = context.events, opening = context.opening]() {
    return handle_data_channel_close(device_id, peer_connection, sessions, receiver, events, opening);
  });
  channel->on_error([device_id](std::string error) { return log_data_channel_error(device_id, std::move(error)); });
}

boost::asio::awaitable<void> handle_data_channel_close(std::string device_id,
                                                       std::shared_ptr<PeerConnection> peer_connection,
                                                       std::shared_ptr<SessionMap> sessions, TransferReceiver receiver,
                                                       EventBus events, std::shared_ptr<ChannelOpening> opening) {
  EndingSession session{.device_id = std::move(device_id),
                        .peer_connection = std::move(peer_connection),
                        .opening = std::move(opening),
                        .sessions = std::move(sessions),
                        .receiver = std::move(receiver),
                        .events = std::move(events)};
  co_await end_session(SessionEnding::channel_closed, std::move(session));
}

namespace {

boost::asio::awaitable<void> handle_received_data_channel(std::string device_id, std::shared_ptr<DataChannel> channel,
                                                          SessionHandlerContext context,
                                                          std::shared_ptr<DataChannelSlot> slot) {
  log::peer_connection.info("received data channel from " + device_id + ": " + channel->label());
  register_data_channel_handlers(device_id, channel, std::move(context));
  auto guard = co_await slot->mutex.lock();
  if (slot->channel) {
    slot->replaced.push_back(std::move(slot->channel));
  }
  slot->channel = std::move(channel);
}

}  // namespace

PeerConnection::DataChannelHandler received_data_channel_callback(std::string device_id,
                                                                  std::shared_ptr<DataChannelSlot> slot,
                                                                  SessionHandlerContext context) {
  // The connection holds this callback, so the callback holds the connection
  // and the slot weakly, and rebuilds the full context for each channel. A
  // slot that is gone belonged to a session that nobody can reach any more.
  std::weak_ptr<PeerConnection> weak_connection = context.peer_connection;
  context.peer_connection.reset();
  return
      [device_id = std::move(device_id), weak_slot = std::weak_ptr<DataChannelSlot>(slot), context = std::move(context),
       weak_connection](std::shared_ptr<DataChannel> channel) -> boost::asio::awaitable<void> {
        SessionHandlerContext full = context;
        full.peer_connection = weak_connection.lock();
        auto live_slot = weak_slot.lock();
        if (!full.peer_connection || !live_slot) {
          return do_nothing();
        }
        return handle_received_data_channel(device_id, std::move(channel), std::move(full), std::move(live_slot));
      };
}

}  // namespace quillbay
