#pragma once

// The peer-connection manager: this device's sessions with its other
// devices, at most one per peer. Its own operations open a session (the
// offering side's connect, the answering side's accept_offer), take the
// peer's answer and candidates, send a file over a session and disconnect;
// what it keeps is in session_maps.hpp, how a session ends in
// session_ending.hpp, and what the stack calls on a connection and its
// channel in channel_callbacks.hpp.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "events/bus.hpp"
#include "ice_servers/provider.hpp"
#include "peer_connection/channel_callbacks.hpp"
#include "peer_connection/session_ending.hpp"
#include "peer_connection/session_maps.hpp"
#include "peer_connection/transfer_receiver.hpp"
#include "peer_connection/transfer_sender.hpp"
#include "records/records.hpp"
#include "runtime/permit_pool.hpp"
#include "signaling/outbound.hpp"
#include "signaling/protocol.hpp"
#include "signaling/relay.hpp"
#include "webrtc/liveness.hpp"
#include "webrtc/webrtc.hpp"

namespace quillbay {

// How long a session may wait for its data channel to open once its remote
// description is set, before it is torn down.
inline constexpr std::chrono::seconds default_channel_open_deadline{30};

// How long an offer from a peer whose open session here still looks live
// waits for that session to turn silent (a restarted peer's old session
// does within this), and how often it looks: the connection calls its peer
// silent `silent_after` after its last record, at its next look.
inline constexpr std::chrono::milliseconds default_restart_grace{3000};
inline constexpr std::chrono::milliseconds silence_poll{50};
static_assert(default_restart_grace >=
              webrtc_detail::liveness::silent_after + webrtc_detail::liveness::check_interval + silence_poll);
static_assert(silence_poll <= webrtc_detail::liveness::check_interval);

// How long a candidate applied to a session whose channel has opened is
// kept for a session that replaces it: a restarted peer's offer follows
// the candidates of its gathering within the time its old session takes to
// turn silent and be replaced.
inline constexpr std::chrono::milliseconds kept_candidate_lifetime{10'000};
static_assert(kept_candidate_lifetime >= webrtc_detail::liveness::silent_after + default_restart_grace);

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
  // The transfers' limits; an empty clock there is `clock`.
  TransferTimings transfers;
  std::size_t opening_limit = default_opening_limit;
  // Sessions of both roles at once; empty: from the process's descriptor limit.
  std::optional<std::size_t> session_limit;
  PendingCandidateMap::Limits pending_limits;
  // Empty: the steady clock. The age of pending lists and sessions, the
  // connection's limits and the restart grace are read from it.
  std::function<std::chrono::steady_clock::time_point()> clock;
  // Empty: a steady timer. Waits until a time of `clock`.
  WaitUntil wait;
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
  // new offer (a restarted device's) is taken; an open session that looks
  // live is given restart_grace to turn silent, and otherwise kept. One
  // offer per peer waits so: answers false for another, which is refused.
  boost::asio::awaitable<bool> end_silent_session(const std::string& device_id);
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
  // The peers whose offer waits for their open session to turn silent.
  std::mutex waiting_offers_mutex_;
  std::unordered_set<std::string> waiting_offers_;
};

}  // namespace quillbay
