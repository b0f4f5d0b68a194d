#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "webrtc/dtls/dtls.hpp"
#include "webrtc/handshake_timers.hpp"
#include "webrtc/ice/direct_path.hpp"
#include "webrtc/ice/gro_receiver.hpp"
#include "webrtc/ice/ice_config.hpp"
#include "webrtc/liveness.hpp"
#include "webrtc/sctp/net_data_channel.hpp"
#include "webrtc/sctp/sctp.hpp"
#include "webrtc/sdp/sdp.hpp"
#include "webrtc/thread/network_thread.hpp"
#include "webrtc/webrtc.hpp"

typedef struct _NiceAgent NiceAgent;
typedef struct _NiceCandidate NiceCandidate;

namespace quillbay::webrtc_detail {

// What the network side tells its connection. Called on the network thread;
// the connection hands it on to the runtime.
class TransportEvents {
 public:
  virtual void transport_state(RtcPeerConnectionState state) = 0;
  virtual void transport_ice_state(IceConnectionState state) = 0;
  virtual void transport_gathering(IceGatheringState state) = 0;
  // A local candidate line ("candidate:..."), or nothing at the end.
  virtual void transport_candidate(std::optional<std::string> line) = 0;
  virtual std::shared_ptr<NetDataChannel> transport_make_channel(std::string label, std::string protocol) = 0;
  virtual void transport_channel(std::shared_ptr<NetDataChannel> channel) = 0;

 protected:
  ~TransportEvents() = default;
};

// The remote description as the network side needs it.
struct RemoteTransport {
  std::string ice_ufrag;
  std::string ice_pwd;
  std::vector<Fingerprint> fingerprints;
  bool dtls_client = false;  // our role
  std::uint16_t sctp_port = default_sctp_port;
  std::vector<CandidateLine> candidates;
  bool end_of_candidates = false;
};

// The network side of one connection: its ICE agent (libnice), DTLS session
// and SCTP association, all on the network thread. The public operations may
// be called from any thread; they post their work there, in order.
class Transport final : public ChannelLink,
                        public DtlsSession::Owner,
                        public SctpTransport::Owner,
                        public GroReceiver::Sink,
                        public std::enable_shared_from_this<Transport> {
 public:
  // Makes the agent; nothing runs until gathering starts.
  static Result<std::shared_ptr<Transport>> create(std::weak_ptr<TransportEvents> events, IceConfig ice,
                                                   const PeerConnectionTestSeams& seams);
  ~Transport();

  const std::string& ice_ufrag() const { return ice_ufrag_; }
  const std::string& ice_pwd() const { return ice_pwd_; }

  void start_gathering(bool controlling);
  void set_remote(RemoteTransport remote);
  void add_remote_candidate(CandidateLine candidate);
  void end_of_remote_candidates();
  void add_channel(std::shared_ptr<NetDataChannel> channel);
  // Tears everything down in order (SCTP, DTLS, the agent); `done` runs on
  // the network thread once nothing is left but the agent's own goodbye to
  // TURN servers. Also after a vanished peer, this takes no waiting.
  void close(std::move_only_function<void()> done);

  // ChannelLink
  void channel_has_outgoing(std::shared_ptr<NetDataChannel> channel) override;
  void channel_close(std::shared_ptr<NetDataChannel> channel) override;
  void resume_reading() override;
  bool peer_silent() const override { return peer_silent_.load(std::memory_order_relaxed); }
  // How many records DTLS sealed with its own record layer; any thread.
  std::uint64_t own_records_sealed() const { return own_records_sealed_.load(std::memory_order_relaxed); }

  // Why the connection failed; empty while it has not.
  std::string failure_cause() const;

 private:
  Transport(std::weak_ptr<TransportEvents> events, IceConfig ice, bool relay_only);

  // DtlsSession::Owner
  void dtls_send(const std::uint8_t* data, std::size_t size) override;
  void dtls_connected() override;
  void dtls_failed(const std::string& why) override;
  void dtls_data(std::uint8_t* data, std::size_t size) override;
  void dtls_closed() override;
  // SctpTransport::Owner
  void sctp_send(const std::uint8_t* data, std::size_t size) override;
  void sctp_up() override;
  void sctp_down(const std::string& why) override;
  std::shared_ptr<NetDataChannel> sctp_make_channel(std::string label, std::string protocol) override;
  void sctp_channel_arrived(std::shared_ptr<NetDataChannel> channel) override;
  // GroReceiver::Sink
  void gro_dtls(const std::uint8_t* data, std::size_t size) override;
  void gro_remote_port_closed() override;

  // Network thread.
  void configure_servers_and_gather();
  void gather();
  void apply_candidate(const CandidateLine& candidate);
  void maybe_start_dtls();
  void set_state(RtcPeerConnectionState state);
  void set_ice_state(IceConnectionState state);
  // Fails the connection; the first cause given is the one it keeps.
  void fail(const std::string& cause);
  void teardown();
  void enlarge_socket_buffers();
  void start_liveness();
  void stop_liveness();
  void look_at_liveness();
  void take_heard(Liveness::Clock::time_point now);
  void carry_out(const Liveness::Answer& answer);
  void take_datagram(const std::uint8_t* data, std::size_t size);
  template <class F>
  void on_network(F work);

  static void on_candidate(NiceAgent* agent, NiceCandidate* candidate, void* self);
  static void on_gathering_done(NiceAgent* agent, unsigned stream, void* self);
  static void on_selected_pair(NiceAgent* agent, unsigned stream, unsigned component, NiceCandidate* local,
                               NiceCandidate* remote, void* self);
  static void on_component_state(NiceAgent* agent, unsigned stream, unsigned component, unsigned state, void* self);
  static void on_receive(NiceAgent* agent, unsigned stream, unsigned component, unsigned size, char* data, void* self);

  std::weak_ptr<TransportEvents> events_;
  IceConfig ice_;
  bool relay_only_;
  NiceAgent* agent_ = nullptr;
  unsigned stream_ = 0;
  std::string ice_ufrag_;
  std::string ice_pwd_;

  // Network thread only.
  bool gathering_started_ = false;
  bool closed_ = false;
  std::optional<RemoteTransport> remote_;
  bool ice_connected_ = false;
  // The handshakes' first retransmission timeout, from ICE's checks.
  HandshakeTimers handshake_timers_;
  std::unique_ptr<DtlsSession> dtls_;
  std::unique_ptr<SctpTransport> sctp_;
  std::vector<std::vector<std::uint8_t>> early_datagrams_;
  std::vector<std::shared_ptr<NetDataChannel>> channels_;  // ours, until SCTP exists
  RtcPeerConnectionState state_ = RtcPeerConnectionState::new_;
  IceConnectionState ice_state_ = IceConnectionState::new_;
  int pending_lookups_ = 0;
  // Once DTLS is up: whether an authenticated record came since the last
  // look, the peer's liveness, and the timer of its looks.
  bool heard_from_peer_ = false;
  std::optional<Liveness> liveness_;
  NetworkTimer liveness_timer_;
  // Why the association ended, kept for a failure that follows.
  std::string sctp_ended_;
  // Written on the network thread, read by the channels' senders.
  std::atomic<bool> peer_silent_{false};
  std::atomic<std::uint64_t> own_records_sealed_{0};
  mutable std::mutex cause_mutex_;
  std::string failure_cause_;
  // The selected pair's socket, while the pair is direct.
  std::shared_ptr<DirectPath> direct_;
};

}  // namespace quillbay::webrtc_detail
