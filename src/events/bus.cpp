/*
 * Creates the broadcast bus, publishes events onto it without waiting, and gives peer connection
 * states their page names.
 */
#include "events/bus.hpp"

#include <utility>

namespace quillbay {

std::string_view peer_connection_state_name(PeerConnectionState state) {
  return state == PeerConnectionState::connected ? "connected" : "disconnected";
}

EventBus create_event_bus() { return make_broadcast<ApplicationEvent>(event_bus_capacity); }

void publish_event(const EventBus& bus, ApplicationEvent event) { bus.send(std::move(event)); }

}  // namespace quillbay
