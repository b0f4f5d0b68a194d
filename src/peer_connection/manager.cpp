#include "peer_connection/manager.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "log/log.hpp"
#include "runtime/task.hpp"

namespace quillbay {
namespace {

std::string already_exists(const std::string& device_id) { return "A connection to " + device_id + " already exists"; }

// The transfers' timings, on the manager's clock unless they have their own.
TransferTimings transfer_timings(const PeerConnectionManagerOptions& options) {
  TransferTimings timings = options.transfers;
  if (!timings.clock) {
    timings.clock = options.clock;
  }
  return timings;
}

}  // namespace

PeerConnectionManager::PeerConnectionManager(EventBus events, std::shared_ptr<ReceiveDirectoryCell> receive_directory,
                                             std::shared_ptr<const DeviceCredentials> identity,
                                             IceServerProvider ice_servers, PeerConnectionManagerOptions options)
    : sessions_(std::make_shared<SessionMap>()),
      pending_candidates_(std::make_shared<PendingCandidateMap>(options.pending_limits)),
      opening_places_(std::make_shared<PermitPool>(options.opening_limit)),
      session_places_(std::make_shared<PermitPool>(options.session_limit.value_or(process_session_limit()))),
      events_(events),
      receiver_(std::move(receive_directory), events, transfer_timings(options)),
      sender_(events, transfer_timings(options)),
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
  created->stored_at = now();
  if (!sessions_->insert(device_id, *created)) {
    co_await end_peer_session(SessionEnding::lost_race, device_id, *created);
    co_return failure(already_exists(device_id));
  }
  // Candidates that came while the peer had no session are this one's.
  pending_candidates_->adopt(device_id, created->peer_connection);
  co_return std::move(*created);
}

boost::asio::awaitable<bool> PeerConnectionManager::end_silent_session(const std::string& device_id) {
  const auto give_up = now() + options_.restart_grace;
  bool waiting = false;
  for (;;) {
    const auto stored = sessions_->find(device_id);
    if (!stored) {
      break;
    }
    if (co_await peer_is_silent(*stored, now())) {
      co_await end_peer_session(SessionEnding::peer_vanished, device_id, *stored);
      break;
    }
    // Only an open session turns silent by itself.
    if (!stored->opening || !stored->opening->opened() || now() >= give_up) {
      break;
    }
    if (!waiting) {
      std::lock_guard lock(waiting_offers_mutex_);
      if (!waiting_offers_.insert(device_id).second) {
        co_return false;
      }
      waiting = true;
    }
    co_await wait_until(options_.wait, now() + silence_poll);
  }
  if (waiting) {
    std::lock_guard lock(waiting_offers_mutex_);
    waiting_offers_.erase(device_id);
  }
  co_return true;
}

boost::asio::awaitable<VoidResult> PeerConnectionManager::end_peer_session(SessionEnding ending,
                                                                           const std::string& device_id,
                                                                           const PeerSession& session) {
  EndingSession ending_session{.device_id = device_id,
                               .peer_connection = session.peer_connection,
                               .opening = session.opening,
                               .data_channel = session.data_channel,
                               .sessions = sessions_,
                               .pending = pending_candidates_,
                               .receiver = receiver_,
                               .events = events_};
  co_return co_await end_session(ending, std::move(ending_session));
}

void PeerConnectionManager::end_unopened_at_deadline(const boost::asio::any_io_executor& executor,
                                                     const std::string& device_id, const PeerSession& session,
                                                     SessionEnding ending) const {
  spawn_task(executor,
             end_unopened_after(device_id, session.peer_connection, session.opening, sessions_, pending_candidates_,
                                options_.wait, now() + options_.channel_open_deadline, ending));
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
  if (!co_await end_silent_session(device_id)) {
    co_return failure(already_exists(device_id));
  }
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
  // A queued candidate is the stored session's, if any. One for a session
  // whose channel has opened is applied and kept besides: a restarted peer
  // sends the candidates of its new offer while its old session is still
  // stored here, and the session that replaces it takes them.
  std::shared_ptr<PeerConnection> stale;
  for (;;) {
    const auto stored = sessions_->find(device_id);
    const std::shared_ptr<PeerConnection> owner = stored ? stored->peer_connection : nullptr;
    auto described = pending_candidates_->add_unless_described(device_id, payload, stale, now(), owner);
    if (!described) {
      drop_stale_pending_lists();
      co_return VoidResult{};
    }
    if (described == owner) {
      if (stored->opening && stored->opening->opened()) {
        const auto at = now();
        pending_candidates_->keep_for_successor(device_id, payload, owner, at, at + kept_candidate_lifetime);
      }
      co_return co_await apply_remote_candidate(device_id, described, payload);
    }
    if (sessions_->holds(device_id, described)) {
      // Stored since the look above.
      co_return co_await apply_remote_candidate(device_id, described, payload);
    }
    stale = std::move(described);
  }
}

boost::asio::awaitable<void> PeerConnectionManager::queue_pending_candidate(const std::string& device_id,
                                                                            CandidatePayload payload) {
  const auto stored = sessions_->find(device_id);
  pending_candidates_->add(device_id, std::move(payload), now(), stored ? stored->peer_connection : nullptr);
  drop_stale_pending_lists();
  co_return;
}

boost::asio::awaitable<VoidResult> PeerConnectionManager::flush_pending_candidates(
    const std::string& device_id, const std::shared_ptr<PeerConnection>& peer_connection) {
  for (const CandidatePayload& candidate : pending_candidates_->flush(device_id, peer_connection, now())) {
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
  // A transfer that stands still ends the session, if it is still this one:
  // what was sent may be stuck behind a peer that takes nothing.
  // (The handler lives in transfer_file's frame while it runs.)
  auto on_stall = [this, device_id, stalled = *session]() -> boost::asio::awaitable<void> {
    co_await end_peer_session(SessionEnding::transfer_stalled, device_id, stalled);
  };
  co_return co_await sender_.transfer_file(device_id, std::move(channel), std::move(file_path), std::move(on_stall));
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
