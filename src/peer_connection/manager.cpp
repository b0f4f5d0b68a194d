#include "peer_connection/manager.hpp"

#include <sys/resource.h>

#include <limits>
#include <string_view>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.hpp"
#include "peer_connection/transfer_message.hpp"
#include "runtime/task.hpp"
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

// ---- the two maps

std::optional<PeerSession> SessionMap::find(const std::string& device_id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(device_id);
  if (it == entries_.end()) {
    return std::nullopt;
  }
  return it->second;
}

bool SessionMap::contains(const std::string& device_id) const {
  std::lock_guard lock(mutex_);
  return entries_.contains(device_id);
}

bool SessionMap::holds(const std::string& device_id, const std::shared_ptr<PeerConnection>& peer_connection) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(device_id);
  return it != entries_.end() && it->second.peer_connection == peer_connection;
}

bool SessionMap::insert(const std::string& device_id, PeerSession session) {
  std::lock_guard lock(mutex_);
  return entries_.try_emplace(device_id, std::move(session)).second;
}

std::optional<PeerSession> SessionMap::take(const std::string& device_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(device_id);
  if (it == entries_.end()) {
    return std::nullopt;
  }
  PeerSession session = std::move(it->second);
  entries_.erase(it);
  return session;
}

bool SessionMap::erase_if_holding(const std::string& device_id,
                                  const std::shared_ptr<PeerConnection>& peer_connection) {
  std::optional<PeerSession> removed;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(device_id);
    if (it == entries_.end() || it->second.peer_connection != peer_connection) {
      return false;
    }
    removed = std::move(it->second);
    entries_.erase(it);
  }
  return true;
}

void SessionMap::clear() {
  std::unordered_map<std::string, PeerSession> released;
  {
    std::lock_guard lock(mutex_);
    released.swap(entries_);
  }
}

std::size_t session_limit_for(std::size_t descriptor_limit) {
  return descriptor_limit > descriptor_headroom ? (descriptor_limit - descriptor_headroom) / descriptors_per_session
                                                : 0;
}

std::size_t process_session_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return session_limit_for(std::numeric_limits<std::size_t>::max());
  }
  return session_limit_for(static_cast<std::size_t>(limit.rlim_cur));
}

void PendingCandidateMap::append(const std::string& device_id, CandidatePayload payload, Clock::time_point now) {
  auto [it, created] = lists_.try_emplace(device_id);
  if (created) {
    it->second.created = now;
  }
  auto& candidates = it->second.candidates;
  candidates.push_back(std::move(payload));
  while (candidates.size() > limits_.per_peer) {
    candidates.pop_front();
  }
}

void PendingCandidateMap::add(const std::string& device_id, CandidatePayload payload, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  append(device_id, std::move(payload), now);
}

std::shared_ptr<PeerConnection> PendingCandidateMap::add_unless_described(const std::string& device_id,
                                                                          CandidatePayload& payload,
                                                                          const std::shared_ptr<PeerConnection>& stale,
                                                                          Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = described_.find(device_id);
  auto described = it == described_.end() ? nullptr : it->second.lock();
  if (described && described != stale) {
    return described;
  }
  if (it != described_.end()) {
    described_.erase(it);
  }
  append(device_id, std::move(payload), now);
  return nullptr;
}

std::vector<PendingCandidateMap::ListStamp> PendingCandidateMap::lists_to_drop(Clock::time_point now) const {
  std::vector<ListStamp> lists;
  {
    std::lock_guard lock(mutex_);
    if (lists_.size() <= limits_.peers) {
      bool any_expired = false;
      for (const auto& [device_id, list] : lists_) {
        any_expired = any_expired || now - list.created >= limits_.lifetime;
      }
      if (!any_expired) {
        return lists;
      }
    }
    lists.reserve(lists_.size());
    for (const auto& [device_id, list] : lists_) {
      lists.push_back(ListStamp{device_id, list.created});
    }
  }
  std::ranges::sort(lists, {}, &ListStamp::created);
  std::size_t keep = std::min(lists.size(), limits_.peers);
  std::size_t end = lists.size() - keep;
  while (end < lists.size() && now - lists[end].created >= limits_.lifetime) {
    ++end;
  }
  lists.resize(end);
  return lists;
}

void PendingCandidateMap::drop_list(const ListStamp& list) {
  std::lock_guard lock(mutex_);
  if (auto it = lists_.find(list.device_id); it != lists_.end() && it->second.created == list.created) {
    lists_.erase(it);
  }
}

std::vector<CandidatePayload> PendingCandidateMap::flush(const std::string& device_id,
                                                         const std::shared_ptr<PeerConnection>& described) {
  std::vector<CandidatePayload> candidates;
  std::lock_guard lock(mutex_);
  if (auto it = lists_.find(device_id); it != lists_.end()) {
    candidates.assign(std::make_move_iterator(it->second.candidates.begin()),
                      std::make_move_iterator(it->second.candidates.end()));
    lists_.erase(it);
  }
  described_[device_id] = described;
  return candidates;
}

void PendingCandidateMap::drop(const std::string& device_id, const std::shared_ptr<PeerConnection>& peer_connection) {
  std::lock_guard lock(mutex_);
  lists_.erase(device_id);
  if (auto it = described_.find(device_id); it != described_.end()) {
    auto described = it->second.lock();
    if (!described || described == peer_connection) {
      described_.erase(it);
    }
  }
}

std::size_t PendingCandidateMap::count(const std::string& device_id) const {
  std::lock_guard lock(mutex_);
  auto it = lists_.find(device_id);
  return it == lists_.end() ? 0 : it->second.candidates.size();
}

namespace {

using boost::asio::awaitable;

std::string already_exists(const std::string& device_id) { return "A connection to " + device_id + " already exists"; }

// Removes the peer's session while it holds `peer_connection`, with the line
// that says so.
void remove_closed_session(SessionMap& sessions, const std::string& device_id,
                           const std::shared_ptr<PeerConnection>& peer_connection) {
  if (sessions.erase_if_holding(device_id, peer_connection)) {
    log::peer_connection.info("removed closed session for " + device_id);
  }
}

// What a connection's state callback needs to end a session whose
// connection failed before its data channel opened. Held weakly, since the
// connection holds the callback and the sessions map holds the connection.
struct SessionTeardown {
  std::weak_ptr<PeerConnection> peer_connection;
  std::weak_ptr<SessionMap> sessions;
  std::weak_ptr<PendingCandidateMap> pending_candidates;
  std::shared_ptr<ChannelOpening> opening;
};

// "…: cause" where the connection knows why it failed.
std::string with_cause(std::string text, const std::string& cause) {
  return cause.empty() ? text : text + ": " + cause;
}

// The line an ending writes before it releases anything, if any.
void log_ending(SessionEnding ending, const std::string& device_id, const std::string& cause) {
  switch (ending) {
    case SessionEnding::failed_before_open:
      log::peer_connection.error(
          with_cause("connection to " + device_id + " failed before its data channel opened", cause));
      break;
    case SessionEnding::open_timed_out:
      log::peer_connection.error(with_cause("data channel for " + device_id + " did not open in time", cause));
      break;
    case SessionEnding::unanswered:
      log::peer_connection.error("connection to " + device_id +
                                 " failed before its data channel opened: no answer came in time");
      break;
    case SessionEnding::channel_closed:
      log::peer_connection.info("data channel closed for " + device_id);
      if (!cause.empty()) {
        log::peer_connection.error("connection to " + device_id + " failed: " + cause);
      }
      break;
    case SessionEnding::peer_vanished:
      log::peer_connection.info(device_id + " offered again while its session was silent: ending that session");
      break;
    case SessionEnding::setup_failed:
    case SessionEnding::lost_race:
    case SessionEnding::disconnected:
      break;
  }
}

// The line of a failed close of the connection; a disconnect answers it.
void log_failed_close(SessionEnding ending, const std::string& device_id, const std::string& error) {
  switch (ending) {
    case SessionEnding::lost_race:
      log::peer_connection.error("could not close duplicate connection for " + device_id + ": " + error);
      break;
    case SessionEnding::channel_closed:
    case SessionEnding::peer_vanished:
      log::peer_connection.error("failed to close peer connection for " + device_id + ": " + error);
      break;
    case SessionEnding::disconnected:
      break;
    case SessionEnding::setup_failed:
    case SessionEnding::failed_before_open:
    case SessionEnding::open_timed_out:
    case SessionEnding::unanswered:
      log::peer_connection.error("could not close failed connection for " + device_id + ": " + error);
      break;
  }
}

// Waits `duration` on the manager's wait, or on a steady timer.
awaitable<void> wait_through(const std::function<awaitable<void>(std::chrono::steady_clock::duration)>& wait,
                             std::chrono::steady_clock::duration duration) {
  if (wait) {
    co_await wait(duration);
    co_return;
  }
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  boost::system::error_code ec;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

awaitable<void> end_unopened_after(std::string device_id, std::weak_ptr<PeerConnection> weak_connection,
                                   std::shared_ptr<ChannelOpening> opening, std::shared_ptr<SessionMap> sessions,
                                   std::shared_ptr<PendingCandidateMap> pending,
                                   std::function<awaitable<void>(std::chrono::steady_clock::duration)> wait,
                                   std::chrono::steady_clock::duration deadline, SessionEnding ending) {
  co_await wait_through(wait, deadline);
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
  EndingSession session{std::move(device_id), std::move(peer_connection), std::move(opening), nullptr,
                        std::move(sessions),  std::move(pending)};
  co_await end_session(ending, std::move(session));
}

awaitable<void> handle_peer_connection_state(std::string device_id, RtcPeerConnectionState state,
                                             SessionTeardown teardown) {
  log::peer_connection.info("" + device_id + " state changed: " + std::string(to_string(state)));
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
  EndingSession session{std::move(device_id), std::move(peer_connection), teardown.opening, nullptr,
                        std::move(sessions),  std::move(pending)};
  co_await end_session(SessionEnding::failed_before_open, std::move(session));
}

awaitable<void> log_ice_connection_state(std::string device_id, IceConnectionState state) {
  log::peer_connection.info("" + device_id + " ICE connection state changed: " + std::string(to_string(state)));
  co_return;
}

awaitable<void> log_ice_gathering_state(std::string device_id, IceGatheringState state) {
  log::peer_connection.info("" + device_id + " ICE gathering state changed: " + std::string(to_string(state)));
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

// ---- connection and data-channel callbacks

CandidatePayload to_candidate_payload(IceCandidate candidate) {
  return CandidatePayload{std::move(candidate.candidate), std::string(), 0, std::nullopt};
}

namespace {

IceCandidate to_ice_candidate(const CandidatePayload& payload) {
  return IceCandidate{payload.candidate, payload.sdp_mid, payload.sdp_mline_index, payload.username_fragment};
}

boost::asio::awaitable<void> forward_local_candidate(std::string device_id, std::optional<IceCandidate> candidate,
                                                     CandidateSink sink) {
  if (!candidate || candidate->candidate.empty()) {
    co_return;
  }
  sink(std::move(device_id), to_candidate_payload(std::move(*candidate)));
}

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

boost::asio::awaitable<VoidResult> end_session(SessionEnding ending, EndingSession session) {
  const SessionEndingRule rule = session_ending_rule(ending);
  const std::string& device_id = session.device_id;
  const auto& peer_connection = session.peer_connection;
  if (rule.only_while_stored && !session.sessions->holds(device_id, peer_connection)) {
    co_return VoidResult{};
  }
  const std::string cause = peer_connection->failure_cause();
  log_ending(ending, device_id, cause);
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
  if (!closed) {
    log_failed_close(ending, device_id, closed.error());
  }
  if (rule.removes_session) {
    remove_closed_session(*session.sessions, device_id, peer_connection);
  }
  if (rule.drops_pending && session.pending) {
    session.pending->drop(device_id, peer_connection);
  }
  if (session.opening) {
    session.opening->release();
  }
  if (!closed) {
    co_return failure(std::move(closed.error()));
  }
  if (ending == SessionEnding::disconnected) {
    log::peer_connection.info("disconnected from " + device_id);
  }
  co_return VoidResult{};
}

boost::asio::awaitable<void> handle_data_channel_close(std::string device_id,
                                                       std::shared_ptr<PeerConnection> peer_connection,
                                                       std::shared_ptr<SessionMap> sessions, TransferReceiver receiver,
                                                       EventBus events, std::shared_ptr<ChannelOpening> opening) {
  EndingSession session{
      std::move(device_id), std::move(peer_connection), std::move(opening), nullptr, std::move(sessions), nullptr,
      std::move(receiver),  std::move(events)};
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

}  // namespace

// ---- the manager

PeerConnectionManager::PeerConnectionManager(EventBus events, std::shared_ptr<ReceiveDirectoryCell> receive_directory,
                                             std::shared_ptr<const DeviceCredentials> identity,
                                             IceServerProvider ice_servers, PeerConnectionManagerOptions options)
    : sessions_(std::make_shared<SessionMap>()),
      pending_candidates_(std::make_shared<PendingCandidateMap>(options.pending_limits)),
      opening_places_(std::make_shared<PermitPool>(options.opening_limit)),
      session_places_(std::make_shared<PermitPool>(options.session_limit.value_or(process_session_limit()))),
      events_(events),
      receiver_(std::move(receive_directory), events),
      sender_(events, options.acknowledgement_timeout),
      identity_(std::move(identity)),
      ice_servers_(std::move(ice_servers)),
      options_(std::move(options)) {
  if (!options_.create_peer_connection) {
    options_.create_peer_connection = [](boost::asio::any_io_executor executor, const std::vector<IceServer>& servers) {
      return create_peer_connection(std::move(executor), servers);
    };
  }
}

PeerConnectionManager::~PeerConnectionManager() {
  // Each session's channel holds the sessions map through its close handler;
  // once the manager is gone nothing can reach the sessions, so they are
  // released here rather than kept alive by that cycle.
  sessions_->clear();
}

SessionHandlerContext PeerConnectionManager::make_handler_context(
    const std::shared_ptr<PeerConnection>& peer_connection, const std::shared_ptr<ChannelOpening>& opening) const {
  return SessionHandlerContext{peer_connection, sessions_, receiver_, sender_, events_, opening};
}

std::chrono::steady_clock::time_point PeerConnectionManager::now() const {
  return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

void PeerConnectionManager::drop_stale_pending_lists() {
  for (const auto& list : pending_candidates_->lists_to_drop(now())) {
    if (!sessions_->contains(list.device_id)) {
      pending_candidates_->drop_list(list);
    }
  }
}

boost::asio::awaitable<Result<std::vector<IceServerEntry>>> PeerConnectionManager::current_ice_servers() {
  if (options_.ice_server_source) {
    co_return co_await options_.ice_server_source();
  }
  co_return co_await get_ice_servers(ice_servers_, identity_);
}

boost::asio::awaitable<Result<PeerSession>> PeerConnectionManager::create_connection(const std::string& device_id,
                                                                                     CandidateSink sink,
                                                                                     bool creates_data_channel,
                                                                                     PermitPool::Permit place) {
  log::peer_connection.info("creating connection to " + device_id);
  auto servers = co_await current_ice_servers();
  if (!servers) {
    co_return failure(std::move(servers.error()));
  }
  std::vector<IceServer> configuration;
  configuration.reserve(servers->size());
  for (const IceServerEntry& entry : *servers) {
    configuration.push_back(IceServer{entry.urls, entry.username, entry.credential});
  }
  auto executor = co_await boost::asio::this_coro::executor;
  auto created = options_.create_peer_connection(executor, configuration);
  if (!created) {
    co_return failure("Could not create peer connection for " + device_id + ": " + created.error());
  }
  std::shared_ptr<PeerConnection> peer_connection = std::move(*created);
  log::peer_connection.info("peer connection created for " + device_id);

  auto opening = std::make_shared<ChannelOpening>(std::move(place));
  register_connection_handlers(device_id, peer_connection, std::move(sink),
                               SessionTeardown{peer_connection, sessions_, pending_candidates_, opening});
  auto slot = std::make_shared<DataChannelSlot>();

  if (!creates_data_channel) {
    peer_connection->on_data_channel(
        received_data_channel_callback(device_id, slot, make_handler_context(peer_connection, opening)));
  } else {
    auto channel = co_await peer_connection->create_data_channel(std::string(DATA_CHANNEL_LABEL));
    if (!channel) {
      if (auto closed = co_await peer_connection->close(); !closed) {
        log::peer_connection.error("could not close connection after data-channel creation failed for " + device_id +
                                   ": " + closed.error());
      }
      co_return failure("Could not create data channel for " + device_id + ": " + channel.error());
    }
    log::peer_connection.info("data channel created for " + device_id);
    register_data_channel_handlers(device_id, *channel, make_handler_context(peer_connection, opening));
    auto guard = co_await slot->mutex.lock();
    slot->channel = std::move(*channel);
  }
  co_return PeerSession{std::move(peer_connection), std::move(slot), std::move(opening), nullptr};
}

boost::asio::awaitable<Result<PeerSession>> PeerConnectionManager::open_session(const std::string& device_id,
                                                                                CandidateSink sink,
                                                                                bool creates_data_channel) {
  if (sessions_->contains(device_id)) {
    co_return failure(already_exists(device_id));
  }
  // Every session holds descriptors, so only so many exist at once; the last
  // few places are kept for this device's own connects.
  auto session_place = session_places_->try_take(creates_data_channel ? 0 : own_connect_reserve);
  if (!session_place) {
    co_return failure("Too many connections are open");
  }
  // The answering side opens connections on others' behalf: only so many at once.
  PermitPool::Permit place;
  if (!creates_data_channel) {
    place = opening_places_->try_take();
    if (!place) {
      co_return failure("Too many connections are still opening");
    }
  }
  auto created = co_await create_connection(device_id, std::move(sink), creates_data_channel, std::move(place));
  if (!created) {
    co_return failure(std::move(created.error()));
  }
  created->place = std::make_shared<const PermitPool::Permit>(std::move(session_place));
  created->answered = !creates_data_channel;
  if (!sessions_->insert(device_id, *created)) {
    co_await end_peer_session(SessionEnding::lost_race, device_id, *created);
    co_return failure(already_exists(device_id));
  }
  co_return std::move(*created);
}

namespace {

// Whether the peer of a stored session is silent: its channel is open and
// nothing has come for a while, or, answered, it has neither an open
// channel nor a connected connection. Only a restarted peer offers while
// its session is stored; this device's own offer is never taken for silent,
// as two devices that connect to each other at once refuse each other.
boost::asio::awaitable<bool> peer_is_silent(const PeerSession& session) {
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
  const bool connected = session.opening->connection_state() == RtcPeerConnectionState::connected;
  co_return session.answered && !connected;
}

}  // namespace

boost::asio::awaitable<void> PeerConnectionManager::end_silent_session(const std::string& device_id) {
  const auto give_up = std::chrono::steady_clock::now() + options_.restart_grace;
  for (;;) {
    const auto stored = sessions_->find(device_id);
    if (!stored) {
      co_return;
    }
    if (co_await peer_is_silent(*stored)) {
      co_await end_peer_session(SessionEnding::peer_vanished, device_id, *stored);
      co_return;
    }
    // Only an open session turns silent by itself.
    if (!stored->opening || !stored->opening->opened() || std::chrono::steady_clock::now() >= give_up) {
      co_return;
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(50));
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
}

boost::asio::awaitable<VoidResult> PeerConnectionManager::end_peer_session(SessionEnding ending,
                                                                           const std::string& device_id,
                                                                           const PeerSession& session) {
  EndingSession ending_session{device_id, session.peer_connection, session.opening, session.data_channel,
                               sessions_, pending_candidates_,     receiver_,       events_};
  co_return co_await end_session(ending, std::move(ending_session));
}

void PeerConnectionManager::end_unopened_at_deadline(const boost::asio::any_io_executor& executor,
                                                     const std::string& device_id, const PeerSession& session,
                                                     SessionEnding ending) const {
  spawn_task(executor, end_unopened_after(device_id, session.peer_connection, session.opening, sessions_,
                                          pending_candidates_, options_.wait, options_.channel_open_deadline, ending));
}

boost::asio::awaitable<Result<std::string>> PeerConnectionManager::connect(std::string device_id, CandidateSink sink) {
  auto opened = co_await open_session(device_id, std::move(sink), true);
  if (!opened) {
    co_return failure(std::move(opened.error()));
  }
  PeerSession session = std::move(*opened);
  opened = PeerSession{};
  std::shared_ptr<PeerConnection> peer_connection = session.peer_connection;

  auto offered = co_await [&]() -> boost::asio::awaitable<Result<std::string>> {
    auto offer = co_await peer_connection->create_offer();
    if (!offer) {
      co_return failure("Could not create SDP offer for " + device_id + ": " + offer.error());
    }
    if (auto set = co_await peer_connection->set_local_description(std::move(*offer)); !set) {
      co_return failure("Could not set local description for " + device_id + ": " + set.error());
    }
    auto local = peer_connection->local_description();
    if (!local) {
      co_return failure("Local description was unavailable for " + device_id);
    }
    co_return std::move(local->sdp);
  }();
  if (!offered) {
    co_await end_peer_session(SessionEnding::setup_failed, device_id, session);
  } else {
    // A refused offer gets no reply: without an answer the session ends at
    // the connection's limit, so that the peer can be connected again.
    end_unopened_at_deadline(co_await boost::asio::this_coro::executor, device_id, session, SessionEnding::unanswered);
  }
  session = {};
  co_return offered;
}

boost::asio::awaitable<Result<std::string>> PeerConnectionManager::accept_offer(std::string device_id, std::string sdp,
                                                                                CandidateSink sink) {
  co_await end_silent_session(device_id);
  auto opened = co_await open_session(device_id, std::move(sink), false);
  if (!opened) {
    co_return failure(std::move(opened.error()));
  }
  PeerSession session = std::move(*opened);
  std::shared_ptr<PeerConnection> peer_connection = session.peer_connection;

  auto answered = co_await [&]() -> boost::asio::awaitable<Result<std::string>> {
    auto offer = parse_session_description(SdpType::offer, std::move(sdp));
    if (!offer) {
      co_return failure("Could not create remote offer description for " + device_id + ": " + offer.error());
    }
    if (auto set = co_await peer_connection->set_remote_description(std::move(*offer)); !set) {
      co_return failure("Could not set remote offer for " + device_id + ": " + set.error());
    }
    end_unopened_at_deadline(co_await boost::asio::this_coro::executor, device_id, session,
                             SessionEnding::open_timed_out);
    if (auto flushed = co_await flush_pending_candidates(device_id, peer_connection); !flushed) {
      co_return failure(std::move(flushed.error()));
    }
    auto answer = co_await peer_connection->create_answer();
    if (!answer) {
      co_return failure("Could not create SDP answer for " + device_id + ": " + answer.error());
    }
    if (auto set = co_await peer_connection->set_local_description(std::move(*answer)); !set) {
      co_return failure("Could not set local answer for " + device_id + ": " + set.error());
    }
    auto local = peer_connection->local_description();
    if (!local) {
      co_return failure("Local answer was unavailable for " + device_id);
    }
    co_return std::move(local->sdp);
  }();
  if (!answered) {
    co_await end_peer_session(SessionEnding::setup_failed, device_id, session);
  }
  session = {};
  co_return answered;
}

boost::asio::awaitable<VoidResult> PeerConnectionManager::accept_answer(std::string device_id, std::string sdp) {
  const auto found = sessions_->find(device_id);
  if (!found) {
    co_return failure("No peer connection exists for " + device_id);
  }
  const PeerSession session = *found;
  auto answer = parse_session_description(SdpType::answer, std::move(sdp));
  if (!answer) {
    co_return failure("Could not create remote answer description for " + device_id + ": " + answer.error());
  }
  if (auto set = co_await session.peer_connection->set_remote_description(std::move(*answer)); !set) {
    co_return failure("Could not set remote answer for " + device_id + ": " + set.error());
  }
  end_unopened_at_deadline(co_await boost::asio::this_coro::executor, device_id, session,
                           SessionEnding::open_timed_out);
  co_return co_await flush_pending_candidates(device_id, session.peer_connection);
}

boost::asio::awaitable<VoidResult> PeerConnectionManager::add_remote_candidate(std::string device_id,
                                                                               CandidatePayload payload) {
  // Decided against the described mark, which the flush sets under the
  // pending lock in the acquisition that takes the list: a candidate either
  // lands in the list that a flush takes or is applied after that flush.
  // A described connection that is no longer the peer's session is stale:
  // the candidate is queued for the next one, unless that one was described
  // meanwhile.
  // Real candidates are a line of about a hundred bytes.
  auto too_long = [](const std::optional<std::string>& text) { return text && text->size() > max_candidate_length; };
  const char* long_field = payload.candidate.size() > max_candidate_length ? "the candidate"
                           : too_long(payload.sdp_mid)                     ? "the candidate's sdpMid"
                           : too_long(payload.username_fragment)           ? "the candidate's usernameFragment"
                                                                           : nullptr;
  if (long_field != nullptr) {
    co_return failure("Could not add ICE candidate from " + device_id + ": " + long_field + " is longer than " +
                      std::to_string(max_candidate_length) + " bytes");
  }
  std::shared_ptr<PeerConnection> stale;
  for (;;) {
    auto described = pending_candidates_->add_unless_described(device_id, payload, stale, now());
    if (!described) {
      drop_stale_pending_lists();
      co_return VoidResult{};
    }
    if (sessions_->holds(device_id, described)) {
      co_return co_await apply_remote_candidate(device_id, described, payload);
    }
    stale = std::move(described);
  }
}

boost::asio::awaitable<void> PeerConnectionManager::queue_pending_candidate(const std::string& device_id,
                                                                            CandidatePayload payload) {
  pending_candidates_->add(device_id, std::move(payload), now());
  drop_stale_pending_lists();
  co_return;
}

boost::asio::awaitable<VoidResult> PeerConnectionManager::flush_pending_candidates(
    const std::string& device_id, const std::shared_ptr<PeerConnection>& peer_connection) {
  for (const CandidatePayload& candidate : pending_candidates_->flush(device_id, peer_connection)) {
    if (auto applied = co_await apply_remote_candidate(device_id, peer_connection, candidate); !applied) {
      co_return applied;
    }
  }
  co_return VoidResult{};
}

boost::asio::awaitable<VoidResult> PeerConnectionManager::apply_remote_candidate(
    const std::string& device_id, const std::shared_ptr<PeerConnection>& peer_connection,
    const CandidatePayload& payload) {
  if (auto added = co_await peer_connection->add_ice_candidate(to_ice_candidate(payload)); !added) {
    co_return failure("Could not add ICE candidate from " + device_id + ": " + added.error());
  }
  co_return VoidResult{};
}

boost::asio::awaitable<Result<std::string>> PeerConnectionManager::send_file(std::string device_id,
                                                                             std::string file_path) {
  const auto session = sessions_->find(device_id);
  if (!session) {
    co_return failure("No peer connection exists for " + device_id);
  }
  const std::shared_ptr<DataChannelSlot> slot = session->data_channel;
  std::shared_ptr<DataChannel> channel;
  {
    auto guard = co_await slot->mutex.lock();
    channel = slot->channel;
  }
  if (!channel) {
    co_return failure("The data channel for " + device_id + " is not available yet");
  }
  co_return co_await sender_.transfer_file(device_id, std::move(channel), std::move(file_path));
}

boost::asio::awaitable<VoidResult> PeerConnectionManager::disconnect(std::string device_id) {
  auto taken = sessions_->take(device_id);
  if (!taken) {
    co_return failure("No connection to " + device_id + " exists");
  }
  const PeerSession session = std::move(*taken);
  if (auto ended = co_await end_peer_session(SessionEnding::disconnected, device_id, session); !ended) {
    co_return failure("Could not close peer connection for " + device_id + ": " + ended.error());
  }
  co_return VoidResult{};
}

}  // namespace quillbay
