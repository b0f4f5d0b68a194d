#pragma once

// The ending of a peer session. However a session ends (a failed step of its
// opening, a lost race, a connection that failed or never opened its
// channel, the channel's close, this device's disconnect, the peer offering
// again while silent, a transfer that stood still), one function, end_session, ends it, and one table,
// session_ending_rules, says for each ending what it releases and what it
// writes:
// - whether it ends anything once the peer's session holds another
//   connection;
// - whether it publishes "disconnected", abandons the peer's incoming
//   transfer, closes the data channel ahead of the connection (so that the
//   peer hears), removes the session and drops the pending candidates;
// - the line it writes first, with the connection's failure cause where the
//   connection knows one, the line of a failed close, and the line of a
//   disconnect that succeeded.
// Every ending gives the opening place back; the session place goes with
// the last copy of the session once it has left the map.
//
// Besides, the deadlines after which a session whose channel never opened
// ends, and the check whether a stored session's peer is silent.

#include <chrono>
#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "events/bus.hpp"
#include "peer_connection/session_maps.hpp"
#include "peer_connection/transfer_receiver.hpp"
#include "webrtc/webrtc.hpp"

namespace quillbay {

enum class SessionEnding {
  setup_failed,        // a step of connect or accept_offer failed after the session was stored
  lost_race,           // another opening stored the peer's session first; this one never was
  failed_before_open,  // the connection failed before its data channel opened
  open_timed_out,      // answered, but the channel did not open within the connection's limit
  unanswered,          // offered, but no answer and no open channel within the connection's limit
  channel_closed,      // the data channel closed, whoever closed it
  disconnected,        // this device's disconnect
  peer_vanished,       // the peer offered again while this session of it was silent
  transfer_stalled,    // a transfer to the peer stood still while the peer was heard from
};

// When an ending drops the session's own pending candidates and its
// described mark: never, first (right after the session was taken), or
// after the connection's close.
enum class PendingDrop { never, first, after_close };

// What one ending releases and says. Texts hold "{}" for the peer's id.
struct SessionEndingRule {
  SessionEnding ending;
  // Ends nothing unless the peer's session still holds this connection.
  bool only_while_stored = false;
  bool publishes_disconnected = false;
  // Abandons the peer's incoming transfer, unless a newer session holds
  // the peer (the transfer in progress may be that one's).
  bool abandons_incoming = false;
  bool closes_channel_first = false;
  // Removes the peer's session while it holds this connection (the caller
  // of a disconnect has taken it by key already; a lost race stored none).
  bool removes_session = false;
  PendingDrop drops_pending = PendingDrop::never;

  // Written before anything is released, to standard error when it
  // reports a failure; the connection's cause follows after ": " when
  // `appends_cause` and the connection knows one.
  std::string_view line = {};
  bool line_reports_failure = false;
  bool appends_cause = false;
  // Written to standard error after `line`, followed by ": " and the cause,
  // when the connection knows one.
  std::string_view cause_line = {};
  // Written to standard error, followed by ": " and the error, when closing
  // the connection fails; none where the caller reports it.
  std::string_view failed_close_line = {};
  // Written once the ending has succeeded.
  std::string_view ended_line = {};
};

inline constexpr SessionEndingRule session_ending_rules[] = {
    {.ending = SessionEnding::setup_failed,
     .removes_session = true,
     .drops_pending = PendingDrop::after_close,
     .failed_close_line = "could not close failed connection for {}"},
    {.ending = SessionEnding::lost_race, .failed_close_line = "could not close duplicate connection for {}"},
    {.ending = SessionEnding::failed_before_open,
     .only_while_stored = true,
     .removes_session = true,
     .drops_pending = PendingDrop::after_close,
     .line = "connection to {} failed before its data channel opened",
     .line_reports_failure = true,
     .appends_cause = true,
     .failed_close_line = "could not close failed connection for {}"},
    {.ending = SessionEnding::open_timed_out,
     .only_while_stored = true,
     .removes_session = true,
     .drops_pending = PendingDrop::after_close,
     .line = "data channel for {} did not open in time",
     .line_reports_failure = true,
     .appends_cause = true,
     .failed_close_line = "could not close failed connection for {}"},
    {.ending = SessionEnding::unanswered,
     .only_while_stored = true,
     .removes_session = true,
     .drops_pending = PendingDrop::after_close,
     .line = "connection to {} failed before its data channel opened: no answer came in time",
     .line_reports_failure = true,
     .failed_close_line = "could not close failed connection for {}"},
    {.ending = SessionEnding::channel_closed,
     .publishes_disconnected = true,
     .abandons_incoming = true,
     .removes_session = true,
     .line = "data channel closed for {}",
     .cause_line = "connection to {} failed",
     .failed_close_line = "failed to close peer connection for {}"},
    {.ending = SessionEnding::disconnected,
     .abandons_incoming = true,
     .closes_channel_first = true,
     .drops_pending = PendingDrop::first,
     .ended_line = "disconnected from {}"},
    // Its channel's close, reported by the connection's, publishes; the
    // pending list may already hold the new offer's candidates.
    {.ending = SessionEnding::peer_vanished,
     .only_while_stored = true,
     .abandons_incoming = true,
     .removes_session = true,
     .line = "{} offered again while its session was silent: ending that session",
     .failed_close_line = "failed to close peer connection for {}"},
    // What was sent may be stuck behind a peer that takes nothing: only the
    // connection's close frees the channel, and tells the peer.
    {.ending = SessionEnding::transfer_stalled,
     .only_while_stored = true,
     .abandons_incoming = true,
     .closes_channel_first = true,
     .removes_session = true,
     .drops_pending = PendingDrop::first,
     .line = "a transfer to {} stood still: ending the session",
     .line_reports_failure = true,
     .failed_close_line = "failed to close peer connection for {}"},
};

constexpr const SessionEndingRule& session_ending_rule(SessionEnding ending) {
  return session_ending_rules[static_cast<std::size_t>(ending)];
}

static_assert(
    [] {
      for (std::size_t i = 0; i < std::size(session_ending_rules); ++i) {
        if (static_cast<std::size_t>(session_ending_rules[i].ending) != i) {
          return false;
        }
      }
      return std::size(session_ending_rules) == static_cast<std::size_t>(SessionEnding::transfer_stalled) + 1;
    }(),
    "one rule per ending, in the order of the endings");

// What end_session works on and with. The pending map, the receiver and the
// bus may be left out where the ending's rule does not touch them.
struct EndingSession {
  std::string device_id = {};
  std::shared_ptr<PeerConnection> peer_connection = nullptr;
  std::shared_ptr<ChannelOpening> opening = nullptr;
  std::shared_ptr<DataChannelSlot> data_channel = nullptr;
  std::shared_ptr<SessionMap> sessions = nullptr;
  std::shared_ptr<PendingCandidateMap> pending = nullptr;
  std::optional<TransferReceiver> receiver = std::nullopt;
  std::optional<EventBus> events = std::nullopt;
};

// The one way a session ends: releases what the ending's rule says, writes
// the ending's lines, with the connection's failure cause where it has one,
// and answers the connection's close (only a disconnect reports it).
boost::asio::awaitable<VoidResult> end_session(SessionEnding ending, EndingSession session);

// Waits until a time of the manager's clock: the manager's wait where it has
// one (tests give it a clock of their own), else a steady timer.
using WaitUntil = std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::time_point)>;
boost::asio::awaitable<void> wait_until(const WaitUntil& wait, std::chrono::steady_clock::time_point until);

// Ends the session as `ending` when its channel has not opened (and, for an
// offer, no answer has come) by `deadline`, which the caller takes when it
// starts the wait.
boost::asio::awaitable<void> end_unopened_after(std::string device_id, std::weak_ptr<PeerConnection> weak_connection,
                                                std::shared_ptr<ChannelOpening> opening,
                                                std::shared_ptr<SessionMap> sessions,
                                                std::shared_ptr<PendingCandidateMap> pending, WaitUntil wait,
                                                std::chrono::steady_clock::time_point deadline, SessionEnding ending);

// Whether the peer of a stored session is silent at `now`, that is quiet
// at least as long as the connection's liveness calls a peer silent: its
// channel is open and the channel says so, or, answered, it has neither an
// open channel nor a connected connection and was stored that long ago.
// Only a restarted peer offers while its session is stored; this device's
// own offer is never taken for silent, as two devices that connect to each
// other at once refuse each other.
boost::asio::awaitable<bool> peer_is_silent(const PeerSession& session, std::chrono::steady_clock::time_point now);

}  // namespace quillbay
