#pragma once

// What the WebRTC stack calls on a peer's connection and data channel: the
// connection's state, its ICE states and its local candidates, the channel's
// open, message, close and error, and on the answering side the channel the
// peer opens. Each callback logs, forwards a candidate, publishes the peer's
// state, routes a message to the transfer, or ends the session.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "channel/data_channel.hpp"
#include "events/bus.hpp"
#include "peer_connection/session_maps.hpp"
#include "peer_connection/transfer_receiver.hpp"
#include "peer_connection/transfer_sender.hpp"
#include "signaling/outbound.hpp"
#include "signaling/protocol.hpp"
#include "webrtc/webrtc.hpp"

namespace quillbay {

// The label of the one data channel that the offering side creates.
inline constexpr std::string_view DATA_CHANNEL_LABEL = "quill-bay";

// Routes one message of a peer's data channel: acknowledgements to the
// sender, other control messages and every binary message to the receiver.
// An unreadable control message is only logged. Never fails.
boost::asio::awaitable<void> handle_data_channel_message(std::string peer_device_id,
                                                         std::shared_ptr<DataChannel> channel,
                                                         TransferReceiver receiver, TransferSender sender,
                                                         DataChannelMessage message);

// What the data-channel callbacks of one connection capture.
struct SessionHandlerContext {
  std::shared_ptr<PeerConnection> peer_connection;
  std::shared_ptr<SessionMap> sessions;
  TransferReceiver receiver;
  TransferSender sender;
  EventBus events;
  std::shared_ptr<ChannelOpening> opening;
};

// What a connection's state callback needs to end a session whose
// connection failed before its data channel opened. Held weakly, since the
// connection holds the callback and the sessions map holds the connection.
struct SessionTeardown {
  std::weak_ptr<PeerConnection> peer_connection;
  std::weak_ptr<SessionMap> sessions;
  std::weak_ptr<PendingCandidateMap> pending_candidates;
  std::shared_ptr<ChannelOpening> opening;
};

// The connection-state, ICE-state, gathering-state and local-candidate
// callbacks of a new connection.
void register_connection_handlers(const std::string& device_id, const std::shared_ptr<PeerConnection>& peer_connection,
                                  CandidateSink sink, SessionTeardown teardown);

// The open, message, close and error callbacks of a data channel.
void register_data_channel_handlers(const std::string& device_id, const std::shared_ptr<DataChannel>& channel,
                                    SessionHandlerContext context);

// The answering side's callback for the channel the peer opens: its
// handlers are registered, then it is stored in `slot`.
PeerConnection::DataChannelHandler received_data_channel_callback(std::string device_id,
                                                                  std::shared_ptr<DataChannelSlot> slot,
                                                                  SessionHandlerContext context);

// The session ending of a data channel's close (channel_closed).
boost::asio::awaitable<void> handle_data_channel_close(std::string device_id,
                                                       std::shared_ptr<PeerConnection> peer_connection,
                                                       std::shared_ptr<SessionMap> sessions, TransferReceiver receiver,
                                                       EventBus events,
                                                       std::shared_ptr<ChannelOpening> opening = nullptr);

// A local candidate as the other devices of the account take it: the
// candidate line with an empty media id, media line 0 and no user fragment
// (a data-only session has one media line).
CandidatePayload to_candidate_payload(IceCandidate candidate);

// A relayed candidate in the stack's form, field by field.
IceCandidate to_ice_candidate(const CandidatePayload& payload);

}  // namespace quillbay
