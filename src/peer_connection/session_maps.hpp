#pragma once

// What the peer-connection manager keeps of its peers: the sessions, at most
// one per peer; the remote candidates that could not be applied yet; whether
// each session's channel has opened; and the places that bound how many
// sessions exist and how many answered ones wait for their channel.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "channel/data_channel.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/permit_pool.hpp"
#include "signaling/protocol.hpp"
#include "webrtc/webrtc.hpp"

namespace quillbay {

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
  // When it was stored, on the manager's clock.
  std::chrono::steady_clock::time_point stored_at{};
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
// Each candidate belongs to the connection of the peer's session that was
// stored when it came, or to none; a session that is stored takes those of
// none, and a session that ends drops only its own. A candidate applied to
// a session whose channel has opened may be kept besides, for a while, for
// a session that replaces it.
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

  // Queues `payload` as a candidate of `owner` (none: of no session).
  void add(const std::string& device_id, CandidatePayload payload, Clock::time_point now = Clock::now(),
           const std::shared_ptr<PeerConnection>& owner = nullptr);
  // Queues `payload` as `add` does unless the peer has a described
  // connection other than `stale` (an expired one counts as none); answers
  // that connection, or nullptr when it queued. A mark of `stale` is
  // dropped when it queues.
  std::shared_ptr<PeerConnection> add_unless_described(const std::string& device_id, CandidatePayload& payload,
                                                       const std::shared_ptr<PeerConnection>& stale = nullptr,
                                                       Clock::time_point now = Clock::now(),
                                                       const std::shared_ptr<PeerConnection>& owner = nullptr);
  // Keeps `payload`, applied to `owner`'s open session, until `until` for a
  // session that may replace it (a restarted peer sends its new offer's
  // candidates while its old session is still stored).
  void keep_for_successor(const std::string& device_id, CandidatePayload payload,
                          const std::shared_ptr<PeerConnection>& owner, Clock::time_point now, Clock::time_point until);
  // The peer's candidates of no session become `owner`'s.
  void adopt(const std::string& device_id, const std::shared_ptr<PeerConnection>& owner);
  // The lists older than the lifetime at `now`, then the oldest of the
  // others while more than `peers` lists would be left; oldest first.
  std::vector<ListStamp> lists_to_drop(Clock::time_point now) const;
  // Drops the peer's list while it is the one started at `created`.
  void drop_list(const ListStamp& list);
  // Takes the peer's whole list, but for candidates kept for a successor
  // past their time at `now`, and marks `described` as the connection that
  // later candidates go to.
  std::vector<CandidatePayload> flush(const std::string& device_id, const std::shared_ptr<PeerConnection>& described,
                                      Clock::time_point now = Clock::now());
  // Drops the peer's candidates that belong to `peer_connection`, and the
  // peer's mark when that is `peer_connection` or a connection that no
  // longer exists.
  void drop(const std::string& device_id, const std::shared_ptr<PeerConnection>& peer_connection);
  // How many candidates wait for the peer.
  std::size_t count(const std::string& device_id) const;

 private:
  struct Entry {
    CandidatePayload payload;
    std::weak_ptr<PeerConnection> owner;
    bool owned = false;
    // Kept for a successor of the owner's session until then.
    std::optional<Clock::time_point> kept_until = std::nullopt;
  };
  struct List {
    Clock::time_point created;
    std::deque<Entry> candidates;
  };
  void append(const std::string& device_id, CandidatePayload payload, Clock::time_point now,
              const std::shared_ptr<PeerConnection>& owner);

  Limits limits_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, List> lists_;
  std::unordered_map<std::string, std::weak_ptr<PeerConnection>> described_;
};

}  // namespace quillbay
