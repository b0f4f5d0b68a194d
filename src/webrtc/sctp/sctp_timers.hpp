#pragma once

#include <chrono>

namespace quillbay::webrtc_detail::sctp_timers {

// The association's own timers, which the connection's liveness
// (liveness.hpp) counts on.
//
// Retransmission time-outs: from 1 s, doubled up to 10 s while unanswered,
// and never below 1 s once measured (usrsctp's default). The handshake's
// own start from the path's round trip where ICE measured it.
inline constexpr std::chrono::milliseconds rto_initial{1000};
inline constexpr std::chrono::milliseconds rto_min{1000};
inline constexpr std::chrono::milliseconds rto_max{10'000};
// Heartbeats on an idle path, each about one RTO later than this. Each
// unanswered one counts towards the association's end, so they stay rare.
inline constexpr std::chrono::milliseconds heartbeat_interval{5000};

}  // namespace quillbay::webrtc_detail::sctp_timers
