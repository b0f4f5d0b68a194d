#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "channel/data_channel.hpp"
#include "events/bus.hpp"
#include "ice_servers/provider.hpp"
#include "peer_connection/transfer_receiver.hpp"
#include "peer_connection/transfer_sender.hpp"
#include "records/records.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/permit_pool.hpp"
#include "signaling/outbound.hpp"
#include "signaling/protocol.hpp"
#include "signaling/relay.hpp"
#include "webrtc/webrtc.hpp"

namespace quillbay {

// Routes one message of a peer's data channel: acknowledgements to the
// sender, other control messages and every binary message to the receiver.
// An unreadable control message is only logged. Never fails.
boost::asio::awaitable<void> handle_data_channel_message(std::string peer_device_id,
                                                         std::shared_ptr<DataChannel> channel,
                                                         TransferReceiver receiver, TransferSender sender,
                                                         DataChannelMessage message);

// The label of the one data channel that the offering side creates.
inline constexpr std::string_view DATA_CHANNEL_LABEL = "quill-bay";

// How long a session may wait for its data channel to open once its remote
// description is set, before it is torn down.
inline constexpr std::chrono::seconds default_channel_open_deadline{30};

// A peer that vanished is silent after 2 s without a record; its session's
// silence is looked at for a little longer than that.
inline constexpr std::chrono::milliseconds default_restart_grace{3000};

// How many answered connections may wait for their data channel at once;
// offers beyond them are refused, since each holds sockets and a request.
inline constexpr std::size_t default_opening_limit = 16;

// What one session may hold of the process's descriptors: its UDP socket and
// the agent's wake-up (two, measured, on a host with one address), one more
// for each further local address or TCP path to a TURN server, and the files
// of a transfer each way.
inline constexpr std::size_t descriptors_per_session = 6;
// Descriptors kept for the rest of the process: the runtime, GLib's and the
// window's own, the signaling and HTTPS connections, the standard streams.
inline constexpr std::size_t descriptor_headroom = 128;
// Places that answered offers cannot take, so that this device's own
// connects still work while offers from others hold all the rest.
inline constexpr std::size_t own_connect_reserve = 4;

// How many sessions, open or opening, fit in `descriptor_limit` descriptors
// (RLIMIT_NOFILE) beside the headroom.
std::size_t session_limit_for(std::size_t descriptor_limit);
// The same for this process's current limit.
std::size_t process_session_limit();

// Whether a session's data channel has opened, and the connection's last
// state; until the channel opens an answered session holds an opening place,
// which goes back when the channel opens or the session ends, whichever
// comes first.
class ChannelOpening {
 public:
  ChannelOpening() = default;
  explicit ChannelOpening(PermitPool::Permit place) : place_(std::move(place)) {}
  bool opened() const { return opened_.load(); }
  void mark_opened() {
    opened_.store(true);
    release();
  }
  void release() {
    std::lock_guard lock(mutex_);
    place_.release();
  }
  RtcPeerConnectionState connection_state() const { return connection_state_.load(); }
  void set_connection_state(RtcPeerConnectionState state) { connection_state_.store(state); }

 private:
  std::atomic<bool> opened_{false};
  std::atomic<RtcPeerConnectionState> connection_state_{RtcPeerConnectionState::new_};
  std::mutex mutex_;
  PermitPool::Permit place_;
};

// A session's data-channel slot: empty until the session's channel is known.
struct DataChannelSlot {
  AsyncMutex mutex;
  std::shared_ptr<DataChannel> channel;
  // Channels that a later one replaced; kept so that their handlers stay.
  std::vector<std::shared_ptr<DataChannel>> replaced;
};

// The value of the sessions map. Copies refer to the same connection and slot.
// Its session place goes back when the last copy does, once the session has
// left the map.
struct PeerSession {
  std::shared_ptr<PeerConnection> peer_connection;
  std::shared_ptr<DataChannelSlot> data_channel;
  std::shared_ptr<ChannelOpening> opening;
  std::shared_ptr<const PermitPool::Permit> place;
  // Made for the peer's offer (the answering side).
  bool answered = false;
};

// The live sessions, at most one per peer, behind a lock of their own. Each
// operation holds it for one lookup, insertion or removal and never while
// anything waits; a removed session is released after the lock.
class SessionMap {
 public:
  std::optional<PeerSession> find(const std::string& device_id) const;
  bool contains(const std::string& device_id) const;
  // Whether the peer's session holds `peer_connection` (the same object).
  bool holds(const std::string& device_id, const std::shared_ptr<PeerConnection>& peer_connection) const;
  // Stores `session` unless the peer has one; says whether it did.
  bool insert(const std::string& device_id, PeerSession session);
  // Removes the peer's session and gives it back.
  std::optional<PeerSession> take(const std::string& device_id);
  // Removes the peer's session while it holds `peer_connection`; says
  // whether it did.
  bool erase_if_holding(const std::string& device_id, const std::shared_ptr<PeerConnection>& peer_connection);
  // Releases every session.
  void clear();

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, PeerSession> entries_;
};

// Remote candidates that could not be applied yet, per peer in arrival
// order, and for each peer the connection whose remote description is set
// and whose pending list has been taken: candidates for it are applied at
// once instead of being queued. Behind a lock of its own, as SessionMap.
//
// Lists are bounded: a peer's list keeps its newest `per_peer` candidates,
// and lists_to_drop names those past their lifetime and the oldest beyond
// `peers` lists, for the manager to drop unless their peer has a session.
class PendingCandidateMap {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    std::size_t per_peer = 64;
    std::size_t peers = 64;
    Clock::duration lifetime = std::chrono::seconds(60);
  };
  // A list named for dropping: its peer and when it was started.
  struct ListStamp {
    std::string device_id;
    Clock::time_point created;
  };

  PendingCandidateMap() = default;
  explicit PendingCandidateMap(Limits limits) : limits_(limits) {}

  void add(const std::string& device_id, CandidatePayload payload, Clock::time_point now = Clock::now());
  // Queues `payload` unless the peer has a described connection other than
  // `stale` (an expired one counts as none); answers that connection, or
  // nullptr when it queued. A mark of `stale` is dropped when it queues.
  std::shared_ptr<PeerConnection> add_unless_described(const std::string& device_id, CandidatePayload& payload,
                                                       const std::shared_ptr<PeerConnection>& stale = nullptr,
                                                       Clock::time_point now = Clock::now());
  // The lists older than the lifetime at `now`, then the oldest of the
  // others while more than `peers` lists would be left; oldest first.
  std::vector<ListStamp> lists_to_drop(Clock::time_point now) const;
  // Drops the peer's list while it is the one started at `created`.
  void drop_list(const ListStamp& list);
  // Takes the peer's whole list and marks `described` as the connection
  // that later candidates go to.
  std::vector<CandidatePayload> flush(const std::string& device_id, const std::shared_ptr<PeerConnection>& described);
  // Drops the peer's list, and its mark when that belongs to
  // `peer_connection` or to a connection that no longer exists.
  void drop(const std::string& device_id, const std::shared_ptr<PeerConnection>& peer_connection);
  // How many candidates wait for the peer.
  std::size_t count(const std::string& device_id) const;

 private:
  struct List {
    Clock::time_point created;
    std::deque<CandidatePayload> candidates;
  };
  void append(const std::string& device_id, CandidatePayload payload, Clock::time_point now);

  Limits limits_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, List> lists_;
  std::unordered_map<std::string, std::weak_ptr<PeerConnection>> described_;
};

// How a session ended. Every ending goes through end_session, which
// releases what the ending's rule says.
enum class SessionEnding {
  setup_failed,        // a step of connect or accept_offer failed after the session was stored
  lost_race,           // another opening stored the peer's session first; this one never was
  failed_before_open,  // the connection failed before its data channel opened
  open_timed_out,      // answered, but the channel did not open within the connection's limit
  unanswered,          // offered, but no answer and no open channel within the connection's limit
  channel_closed,      // the data channel closed, whoever closed it
  disconnected,        // this device's disconnect
  peer_vanished,       // the peer offered again while this session of it was silent
};

// What an ending releases, besides the opening place, which every ending
// gives back, and the session place, which goes with the last copy of the
// session once it has left the map.
struct SessionEndingRule {
  // Ends nothing unless the peer's session still holds this connection.
  bool only_while_stored;
  // Publishes "disconnected" for the peer.
  bool publishes_disconnected;
  // Abandons the peer's incoming transfer, unless a newer session holds
  // the peer (the transfer in progress may be that one's).
  bool abandons_incoming;
  // Closes the data channel before the connection, so that the peer hears.
  bool closes_channel_first;
  // Removes the peer's session while it holds this connection (the caller
  // of a disconnect has taken it by key already; a lost race stored none).
  bool removes_session;
  // Drops the peer's pending candidates and its described mark.
  bool drops_pending;
};

constexpr SessionEndingRule session_ending_rule(SessionEnding ending) {
  using E = SessionEnding;
  // {only_while_stored, publishes_disconnected, abandons_incoming,
  //  closes_channel_first, removes_session, drops_pending}
  // clang-format off
  switch (ending) {
    case E::setup_failed:       return {false, false, false, false, true,  true};
    case E::lost_race:          return {false, false, false, false, false, false};
    case E::failed_before_open: return {true,  false, false, false, true,  true};
    case E::open_timed_out:     return {true,  false, false, false, true,  true};
    case E::unanswered:         return {true,  false, false, false, true,  true};
    case E::channel_closed:     return {false, true,  true,  false, true,  false};
    case E::disconnected:       return {false, false, true,  true,  false, true};
    // Its channel's close, reported by the connection's, publishes; the
    // pending list may already hold the new offer's candidates.
    case E::peer_vanished:      return {true,  false, true,  false, true,  false};
  }
  // clang-format on
  return {};
}

// What the data-channel callbacks of one connection capture.
struct SessionHandlerContext {
  std::shared_ptr<PeerConnection> peer_connection;
  std::shared_ptr<SessionMap> sessions;
  TransferReceiver receiver;
  TransferSender sender;
  EventBus events;
  std::shared_ptr<ChannelOpening> opening;
};

using PeerConnectionFactory = std::function<Result<std::shared_ptr<PeerConnection>>(
    boost::asio::any_io_executor executor, const std::vector<IceServer>& ice_servers)>;
using IceServerSource = std::function<boost::asio::awaitable<Result<std::vector<IceServerEntry>>>()>;

// Settings that tests change; the product leaves them at their defaults.
struct PeerConnectionManagerOptions {
  // Empty: the WebRTC stack's create_peer_connection.
  PeerConnectionFactory create_peer_connection;
  // Empty: the manager's IceServerProvider.
  IceServerSource ice_server_source;
  std::chrono::steady_clock::duration channel_open_deadline = default_channel_open_deadline;
  std::chrono::steady_clock::duration acknowledgement_timeout = ACKNOWLEDGEMENT_TIMEOUT;
  std::size_t opening_limit = default_opening_limit;
  // Sessions of both roles at once; empty: from the process's descriptor limit.
  std::optional<std::size_t> session_limit;
  PendingCandidateMap::Limits pending_limits;
  // Empty: the steady clock. The age of pending lists is read from it.
  std::function<std::chrono::steady_clock::time_point()> clock;
  // Empty: a steady timer. The connection's limits are waited through it.
  std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration)> wait;
  // How long an offer from a peer whose open session here still looks live
  // waits for that session to turn silent (a restarted peer's old session
  // does within this) before it is refused.
  std::chrono::steady_clock::duration restart_grace = default_restart_grace;
};

// A remote candidate's line, media id and user fragment are each at most
// this long; a longer one is refused.
inline constexpr std::size_t max_candidate_length = 2048;

// The owner of this device's peer sessions: at most one per peer device.
class PeerConnectionManager final : public RelayTarget {
 public:
  PeerConnectionManager(EventBus events, std::shared_ptr<ReceiveDirectoryCell> receive_directory,
                        std::shared_ptr<const DeviceCredentials> identity, IceServerProvider ice_servers,
                        PeerConnectionManagerOptions options = {});
  ~PeerConnectionManager() override;
  PeerConnectionManager(const PeerConnectionManager&) = delete;
  PeerConnectionManager& operator=(const PeerConnectionManager&) = delete;

  // The offering side: a new session with its data channel; answers the
  // offer's SDP text.
  boost::asio::awaitable<Result<std::string>> connect(std::string device_id, CandidateSink sink);
  // The answering side: answers the SDP text of the local answer.
  boost::asio::awaitable<Result<std::string>> accept_offer(std::string device_id, std::string sdp,
                                                           CandidateSink sink) override;
  boost::asio::awaitable<VoidResult> accept_answer(std::string device_id, std::string sdp) override;
  boost::asio::awaitable<VoidResult> add_remote_candidate(std::string device_id, CandidatePayload payload) override;

  // Sends one file over the peer's session; answers its transfer id once the
  // peer has acknowledged it.
  boost::asio::awaitable<Result<std::string>> send_file(std::string device_id, std::string file_path);
  boost::asio::awaitable<VoidResult> disconnect(std::string device_id);

  // Queues a remote candidate for the peer until its remote description is set.
  boost::asio::awaitable<void> queue_pending_candidate(const std::string& device_id, CandidatePayload payload);

  const std::shared_ptr<SessionMap>& sessions() const { return sessions_; }
  const std::shared_ptr<PendingCandidateMap>& pending_candidates() const { return pending_candidates_; }
  const TransferReceiver& receiver() const { return receiver_; }
  const std::shared_ptr<PermitPool>& opening_places() const { return opening_places_; }
  const std::shared_ptr<PermitPool>& session_places() const { return session_places_; }

 private:
  // One new connection for the peer, not yet in the sessions map.
  boost::asio::awaitable<Result<PeerSession>> create_connection(const std::string& device_id, CandidateSink sink,
                                                                bool creates_data_channel,
                                                                PermitPool::Permit place = {});
  // The opening of both roles: refuses a peer that has a session, creates
  // the connection and stores its session, unless one appeared meanwhile,
  // in which case the new connection is closed.
  boost::asio::awaitable<Result<PeerSession>> open_session(const std::string& device_id, CandidateSink sink,
                                                           bool creates_data_channel);
  // Ends the peer's stored session when it is silent, so that the peer's
  // new offer (a restarted device's) is taken; a session that looks live is
  // given restart_grace to turn silent, and otherwise kept.
  boost::asio::awaitable<void> end_silent_session(const std::string& device_id);
  // Ends `session` of the peer as `ending` says.
  boost::asio::awaitable<VoidResult> end_peer_session(SessionEnding ending, const std::string& device_id,
                                                      const PeerSession& session);
  boost::asio::awaitable<VoidResult> flush_pending_candidates(const std::string& device_id,
                                                              const std::shared_ptr<PeerConnection>& peer_connection);
  boost::asio::awaitable<VoidResult> apply_remote_candidate(const std::string& device_id,
                                                            const std::shared_ptr<PeerConnection>& peer_connection,
                                                            const CandidatePayload& payload);
  SessionHandlerContext make_handler_context(const std::shared_ptr<PeerConnection>& peer_connection,
                                             const std::shared_ptr<ChannelOpening>& opening) const;
  // Drops the lists that are too old or too many, except those of peers
  // with a session.
  void drop_stale_pending_lists();
  std::chrono::steady_clock::time_point now() const;
  // Ends the session as `ending` when its channel has not opened (and, for
  // an offer, no answer has come) by the connection's limit.
  void end_unopened_at_deadline(const boost::asio::any_io_executor& executor, const std::string& device_id,
                                const PeerSession& session, SessionEnding ending) const;
  boost::asio::awaitable<Result<std::vector<IceServerEntry>>> current_ice_servers();

  std::shared_ptr<SessionMap> sessions_;
  std::shared_ptr<PendingCandidateMap> pending_candidates_;
  std::shared_ptr<PermitPool> opening_places_;
  std::shared_ptr<PermitPool> session_places_;
  EventBus events_;
  TransferReceiver receiver_;
  TransferSender sender_;
  std::shared_ptr<const DeviceCredentials> identity_;
  IceServerProvider ice_servers_;
  PeerConnectionManagerOptions options_;
};

// The open, message, close and error callbacks of a data channel.
void register_data_channel_handlers(const std::string& device_id, const std::shared_ptr<DataChannel>& channel,
                                    SessionHandlerContext context);
// What end_session works on and with. The pending map, the receiver and the
// bus may be left out where the ending's rule does not touch them.
struct EndingSession {
  std::string device_id;
  std::shared_ptr<PeerConnection> peer_connection;
  std::shared_ptr<ChannelOpening> opening;
  std::shared_ptr<DataChannelSlot> data_channel;
  std::shared_ptr<SessionMap> sessions;
  std::shared_ptr<PendingCandidateMap> pending = nullptr;
  std::optional<TransferReceiver> receiver = std::nullopt;
  std::optional<EventBus> events = std::nullopt;
};

// The one way a session ends: releases what the ending's rule says, writes
// the ending's lines, with the connection's failure cause where it has one,
// and answers the connection's close (only a disconnect reports it).
boost::asio::awaitable<VoidResult> end_session(SessionEnding ending, EndingSession session);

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

}  // namespace quillbay
