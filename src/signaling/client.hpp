#pragma once

// One signaling session: a WebSocket connection over TLS, from the handshake
// to its end.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "events/bus.hpp"
#include "records/records.hpp"
#include "signaling/outbound.hpp"
#include "signaling/protocol.hpp"
#include "signaling/relay.hpp"
#include "signaling/service.hpp"

namespace quillbay {

struct SignalingSessionInputs {
  std::string endpoint;  // wss address
  std::string extra_root_certificates;
  std::string device_id;
  std::shared_ptr<const DeviceCredentials> credentials;  // its signing key signs the registration
  std::shared_ptr<SignalingStateCell> connection_state;
  EventBus event_sender;
  std::shared_ptr<OnlineDevicesCell> online_devices;
  std::shared_ptr<RelayTarget> manager;
  OutboundReceiver receiver;
  OutboundSender relay_sender;
  std::shared_ptr<std::atomic<bool>> registration_completed;
  std::chrono::milliseconds registration_timeout{10000};
  SessionTask alongside_session;
};

// The largest frame read from the server. The largest real ones, an online
// list of a big account or a browser's description, are a few KiB; a
// larger frame ends the session.
inline constexpr std::size_t max_signaling_frame = 1 << 20;
// The cause a session gives for a frame larger than that.
inline constexpr std::string_view signaling_frame_too_large = "the server sent a message larger than 1 MiB";

// Connects, registers and relays until something ends the session. Relay
// tasks are started on `task_executor`.
boost::asio::awaitable<SignalingSessionOutcome> run_signaling_session(SignalingSessionInputs inputs,
                                                                      boost::asio::any_io_executor task_executor);

// What a session says when the server has not completed registration by
// `deadline`: "... within 10 seconds." for the usual deadline.
std::string registration_deadline_message(std::chrono::milliseconds deadline);

// Acts on one text frame of a registered session; a message ends the session.
std::optional<std::string> handle_signaling_message(std::string_view frame, OnlineDevicesCell& online_devices,
                                                    const EventBus& event_sender,
                                                    const std::shared_ptr<RelayTarget>& manager,
                                                    const OutboundSender& relay_sender,
                                                    const boost::asio::any_io_executor& task_executor);

}  // namespace quillbay
