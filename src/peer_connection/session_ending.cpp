#include "peer_connection/session_ending.hpp"

#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.hpp"
#include "webrtc/liveness.hpp"

namespace quillbay {
namespace {

// `text` with its "{}" filled in with the peer's id.
std::string with_peer(std::string_view text, const std::string& device_id) {
  std::string out(text);
  if (const auto at = out.find("{}"); at != std::string::npos) {
    out.replace(at, 2, device_id);
  }
  return out;
}

// The line an ending writes before it releases anything, if any.
void log_ending(const SessionEndingRule& rule, const std::string& device_id, const std::string& cause) {
  if (!rule.line.empty()) {
    std::string line = with_peer(rule.line, device_id);
    if (rule.appends_cause && !cause.empty()) {
      line += ": " + cause;
    }
    if (rule.line_reports_failure) {
      log::peer_connection.error(line);
    } else {
      log::peer_connection.info(line);
    }
  }
  if (!rule.cause_line.empty() && !cause.empty()) {
    log::peer_connection.error(with_peer(rule.cause_line, device_id) + ": " + cause);
  }
}

// Removes the peer's session while it holds `peer_connection`, with the line
// that says so.
void remove_closed_session(SessionMap& sessions, const std::string& device_id,
                           const std::shared_ptr<PeerConnection>& peer_connection) {
  if (sessions.erase_if_holding(device_id, peer_connection)) {
    log::peer_connection.info("removed closed session for " + device_id);
  }
}

}  // namespace

boost::asio::awaitable<VoidResult> end_session(SessionEnding ending, EndingSession session) {
  const SessionEndingRule& rule = session_ending_rule(ending);
  const std::string& device_id = session.device_id;
  const auto& peer_connection = session.peer_connection;
  if (rule.only_while_stored && !session.sessions->holds(device_id, peer_connection)) {
    co_return VoidResult{};
  }
  if (rule.drops_pending == PendingDrop::first && session.pending) {
    session.pending->drop(device_id, peer_connection);
  }
  const std::string cause = peer_connection->failure_cause();
  log_ending(rule, device_id, cause);
  if (rule.publishes_disconnected && session.events) {
    publish_event(*session.events, PeerConnectionStateChanged{device_id, PeerConnectionState::disconnected});
  }
  if (rule.abandons_incoming && session.receiver) {
    // The incoming transfer is keyed by peer: when a newer session holds the
    // peer, the transfer in progress may be that session's.
    const auto stored = session.sessions->find(device_id);
    if (!stored || stored->peer_connection == peer_connection) {
      co_await session.receiver->abort_peer_transfer(device_id, cause);
    }
  }
  std::shared_ptr<DataChannel> channel;
  if (rule.closes_channel_first && session.data_channel) {
    {
      auto guard = co_await session.data_channel->mutex.lock();
      channel = std::move(session.data_channel->channel);
      session.data_channel->channel.reset();
    }
    if (channel) {
      if (auto closed = co_await channel->close(); !closed) {
        log::peer_connection.error("failed to close data channel for " + device_id + ": " + closed.error());
      }
    }
  }
  // The channel is kept until the connection is closed, so that its close
  // can still reach the peer.
  auto closed = co_await peer_connection->close();
  channel.reset();
  if (!closed && !rule.failed_close_line.empty()) {
    log::peer_connection.error(with_peer(rule.failed_close_line, device_id) + ": " + closed.error());
  }
  if (rule.removes_session) {
    remove_closed_session(*session.sessions, device_id, peer_connection);
  }
  if (rule.drops_pending == PendingDrop::after_close && session.pending) {
    session.pending->drop(device_id, peer_connection);
  }
  if (session.opening) {
    session.opening->release();
  }
  if (!closed) {
    co_return failure(std::move(closed.error()));
  }
  if (!rule.ended_line.empty()) {
    log::peer_connection.info(with_peer(rule.ended_line, device_id));
  }
  co_return VoidResult{};
}

boost::asio::awaitable<void> wait_until(const WaitUntil& wait, std::chrono::steady_clock::time_point until) {
  if (wait) {
    co_await wait(until);
    co_return;
  }
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, until);
  boost::system::error_code ec;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

boost::asio::awaitable<void> end_unopened_after(std::string device_id, std::weak_ptr<PeerConnection> weak_connection,
                                                std::shared_ptr<ChannelOpening> opening,
                                                std::shared_ptr<SessionMap> sessions,
                                                std::shared_ptr<PendingCandidateMap> pending, WaitUntil wait,
                                                std::chrono::steady_clock::time_point deadline, SessionEnding ending) {
  co_await wait_until(wait, deadline);
  if (opening->opened()) {
    co_return;
  }
  auto peer_connection = weak_connection.lock();
  if (!peer_connection) {
    co_return;
  }
  // An offer that was answered meanwhile waits for its channel from the
  // answer on, as the answer's own deadline says.
  if (ending == SessionEnding::unanswered && peer_connection->has_remote_description()) {
    co_return;
  }
  // Named first: g++ 12 mishandles temporaries that own something inside co_await.
  EndingSession session{.device_id = std::move(device_id),
                        .peer_connection = std::move(peer_connection),
                        .opening = std::move(opening),
                        .sessions = std::move(sessions),
                        .pending = std::move(pending)};
  co_await end_session(ending, std::move(session));
}

boost::asio::awaitable<bool> peer_is_silent(const PeerSession& session, std::chrono::steady_clock::time_point now) {
  if (!session.opening || !session.data_channel) {
    co_return false;
  }
  std::shared_ptr<DataChannel> channel;
  {
    auto guard = co_await session.data_channel->mutex.lock();
    channel = session.data_channel->channel;
  }
  if (session.opening->opened()) {
    co_return channel && channel->is_open() && channel->peer_silent();
  }
  // One being set up is given the time in which an open one turns silent:
  // a duplicate offer does not end it.
  const bool connected = session.opening->connection_state() == RtcPeerConnectionState::connected;
  co_return session.answered && !connected && now - session.stored_at >= webrtc_detail::liveness::silent_after;
}

}  // namespace quillbay
