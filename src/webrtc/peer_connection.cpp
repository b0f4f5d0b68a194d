/*
 * Implements PeerConnection on top of a Transport. NetPeerConnection keeps the offer/answer state
 * under one mutex, turns the SDP it reads into the transport's remote settings, and writes local
 * SDP from the transport's ICE credentials and the DTLS fingerprint. Transport events arrive on
 * the network thread and reach the user's handlers, in order, through an event queue run on the
 * executor. create_peer_connection initializes once, maps the ICE servers, opens a local TLS
 * bridge for each "turns:" server and creates the transport with the connection as its event sink
 * before attaching both. Closing stops the events, closes the transport and waits until its
 * callback reports the teardown done.
 */
#include <arpa/inet.h>
#include <openssl/rand.h>

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <future>
#include <mutex>

#include "log/log.hpp"
#include "webrtc/dtls/dtls.hpp"
#include "webrtc/ice/ice_config.hpp"
#include "webrtc/ice/turn_tls_bridge.hpp"
#include "webrtc/sctp/net_data_channel.hpp"
#include "webrtc/sdp/sdp.hpp"
#include "webrtc/thread/event_queue.hpp"
#include "webrtc/thread/network_thread.hpp"
#include "webrtc/thread/wait_list.hpp"
#include "webrtc/transport.hpp"
#include "webrtc/webrtc.hpp"

namespace quillbay {

// Any value other than offer is written as "answer".
std::string_view to_string(SdpType type) { return type == SdpType::offer ? "offer" : "answer"; }

std::string_view to_string(RtcPeerConnectionState state) {
  switch (state) {
    case RtcPeerConnectionState::new_:
      return "new";
    case RtcPeerConnectionState::connecting:
      return "connecting";
    case RtcPeerConnectionState::connected:
      return "connected";
    case RtcPeerConnectionState::disconnected:
      return "disconnected";
    case RtcPeerConnectionState::failed:
      return "failed";
    case RtcPeerConnectionState::closed:
      return "closed";
  }
  // Reached only for a value outside the enumerators, which is then written as "new".
  return "new";
}

std::string_view to_string(IceConnectionState state) {
  switch (state) {
    case IceConnectionState::new_:
      return "new";
    case IceConnectionState::checking:
      return "checking";
    case IceConnectionState::connected:
      return "connected";
    case IceConnectionState::completed:
      return "completed";
    case IceConnectionState::disconnected:
      return "disconnected";
    case IceConnectionState::failed:
      return "failed";
    case IceConnectionState::closed:
      return "closed";
  }
  return "new";
}

std::string_view to_string(IceGatheringState state) {
  switch (state) {
    case IceGatheringState::new_:
      return "new";
    case IceGatheringState::gathering:
      return "gathering";
    case IceGatheringState::complete:
      return "complete";
  }
  return "new";
}

namespace {

using boost::asio::awaitable;
using webrtc_detail::NetDataChannel;
using webrtc_detail::SdpSummary;
using webrtc_detail::Transport;
using TurnTlsBridges = std::vector<std::shared_ptr<webrtc_detail::TurnTlsBridge>>;

// stable before any offer and again once the answer is set; after that, negotiated_ refuses any
// new offer.
enum class Signaling { stable, have_local_offer, have_remote_offer };

// Only numeric IPv4 or IPv6 text passes: a host name fails both parses. The 16-byte buffer holds
// either form.
bool is_address(const std::string& text) {
  unsigned char binary[16];
  return inet_pton(AF_INET, text.c_str(), binary) == 1 || inet_pton(AF_INET6, text.c_str(), binary) == 1;
}

class NetPeerConnection final : public PeerConnection,
                                public webrtc_detail::TransportEvents,
                                public std::enable_shared_from_this<NetPeerConnection> {
 public:
  NetPeerConnection(boost::asio::any_io_executor executor, std::string fingerprint)
      : executor_(std::move(executor)), fingerprint_(std::move(fingerprint)) {
    // The shift by two keeps the random session id below 2^62.
    RAND_bytes(reinterpret_cast<unsigned char*>(&session_id_), sizeof session_id_);
    session_id_ >>= 2;
  }

  // Separate from the constructor because Transport::create needs this connection as its event
  // sink before the transport exists.
  void attach(std::shared_ptr<Transport> transport, TurnTlsBridges bridges) {
    transport_ = std::move(transport);
    bridges_ = std::move(bridges);
  }

  // The network side goes with the connection; releasing it takes no waiting.
  ~NetPeerConnection() override {
    // The exchange lets only one of close() and the destructor close the transport; nothing waits
    // here, so the callback is empty.
    if (!closed_.exchange(true) && transport_) {
      transport_->close({});
    }
    // The bridges live on in the timer's handler, so they outlive this object.
    close_bridges(executor_, std::move(bridges_));
  }

  awaitable<Result<SessionDescription>> create_offer() override {
    if (closed_) {
      co_return failure("the peer connection is closed");
    }
    std::lock_guard lock(mutex_);
    // An offer is refused while a remote offer waits for an answer and after any completed
    // negotiation; the state itself changes only in set_local_description.
    if (signaling_ == Signaling::have_remote_offer) {
      co_return failure("an offer cannot be made while a remote offer waits for an answer");
    }
    if (negotiated_) {
      co_return failure("renegotiation is not supported");
    }
    webrtc_detail::LocalSdp sdp;
    sdp.offer = true;
    sdp.session_id = session_id_;
    sdp.ice_ufrag = transport_->ice_ufrag();
    sdp.ice_pwd = transport_->ice_pwd();
    sdp.fingerprint = fingerprint_;
    sdp.setup = webrtc_detail::DtlsSetup::actpass;
    co_return SessionDescription{SdpType::offer, webrtc_detail::write_sdp(sdp)};
  }

  awaitable<Result<SessionDescription>> create_answer() override {
    if (closed_) {
      co_return failure("the peer connection is closed");
    }
    std::lock_guard lock(mutex_);
    // The answer mirrors the remote offer's sections and its data section index, so the mids match
    // the offer.
    if (signaling_ != Signaling::have_remote_offer || !remote_summary_) {
      co_return failure("an answer needs a remote offer");
    }
    webrtc_detail::LocalSdp sdp;
    sdp.offer = false;
    sdp.session_id = session_id_;
    sdp.ice_ufrag = transport_->ice_ufrag();
    sdp.ice_pwd = transport_->ice_pwd();
    sdp.fingerprint = fingerprint_;
    // The role was chosen in set_remote_description: dtls_client_ true gives "active", so this
    // side starts the handshake.
    sdp.setup = dtls_client_ ? webrtc_detail::DtlsSetup::active : webrtc_detail::DtlsSetup::passive;
    sdp.sections = remote_summary_->sections;
    sdp.data_section = remote_summary_->data_section;
    co_return SessionDescription{SdpType::answer, webrtc_detail::write_sdp(sdp)};
  }

  awaitable<VoidResult> set_local_description(SessionDescription description) override {
    if (closed_) {
      co_return failure("the peer connection is closed");
    }
    // The SDP is read before the lock is taken, so a parse failure leaves all state untouched.
    auto summary = webrtc_detail::read_sdp(description.sdp);
    if (!summary) {
      co_return failure(summary.error());
    }
    bool controlling = false;
    {
      std::lock_guard lock(mutex_);
      if (description.type == SdpType::offer) {
        // A local offer is taken only from stable and before any negotiation; it makes this side
        // the controlling ICE agent.
        if (negotiated_ || signaling_ != Signaling::stable) {
          co_return failure(negotiated_ ? "renegotiation is not supported" : "a local offer cannot be set now");
        }
        signaling_ = Signaling::have_local_offer;
        controlling = true;
      } else {
        if (signaling_ != Signaling::have_remote_offer) {
          co_return failure("a local answer needs a remote offer");
        }
        signaling_ = Signaling::stable;
        negotiated_ = true;
        // As answerer this side controls only when the remote offer is ICE lite, since a lite peer
        // leaves control to the full agent.
        controlling = remote_summary_ && remote_summary_->ice_lite;
      }
      // This mid goes out with every local candidate in transport_candidate.
      local_mid_ = summary->sections[summary->data_section].mid;
      local_ = std::move(description);
    }
    // Called outside the lock, as transport events such as transport_candidate take mutex_
    // themselves.
    transport_->start_gathering(controlling);
    co_return VoidResult{};
  }

  awaitable<VoidResult> set_remote_description(SessionDescription description) override {
    if (closed_) {
      co_return failure("the peer connection is closed");
    }
    auto summary = webrtc_detail::read_sdp(description.sdp);
    if (!summary) {
      co_return failure(summary.error());
    }
    webrtc_detail::RemoteTransport remote;
    {
      std::lock_guard lock(mutex_);
      if (description.type == SdpType::offer) {
        // A remote offer is taken only from stable, with no local description and no earlier
        // negotiation.
        if (negotiated_ || signaling_ != Signaling::stable || local_) {
          co_return failure(negotiated_ ? "renegotiation is not supported" : "a remote offer cannot be set now");
        }
        // We answer "active" unless the offer insists on being active itself.
        dtls_client_ = summary->setup != webrtc_detail::DtlsSetup::active;
        signaling_ = Signaling::have_remote_offer;
      } else {
        if (signaling_ != Signaling::have_local_offer) {
          co_return failure("a remote answer needs a local offer");
        }
        // An answer must pick a role. For example, "passive" in the answer makes this side the
        // DTLS client and "active" makes it the server.
        if (summary->setup == webrtc_detail::DtlsSetup::actpass) {
          co_return failure("the answer's DTLS setup must be active or passive");
        }
        dtls_client_ = summary->setup == webrtc_detail::DtlsSetup::passive;
        signaling_ = Signaling::stable;
        negotiated_ = true;
      }
      // The peer's maximum message size also reaches every channel still alive, including those
      // created before this description.
      max_message_size_ = summary->max_message_size;
      for (const auto& weak : channels_) {
        if (auto channel = weak.lock()) {
          channel->set_max_message_size(max_message_size_);
        }
      }
      remote.ice_ufrag = summary->ice_ufrag;
      remote.ice_pwd = summary->ice_pwd;
      remote.fingerprints = summary->fingerprints;
      remote.dtls_client = dtls_client_;
      remote.sctp_port = summary->sctp_port;
      remote.end_of_candidates = summary->end_of_candidates;
      // Candidates that do not parse or that name a host are dropped here without an error,
      // whereas add_ice_candidate reports them.
      for (const auto& line : summary->candidates) {
        if (auto candidate = webrtc_detail::read_candidate(line); candidate && is_address(candidate->address)) {
          remote.candidates.push_back(std::move(*candidate));
        }
      }
      remote_summary_ = std::move(*summary);
      remote_ = std::move(description);
    }
    // Handed over outside the lock, like start_gathering.
    transport_->set_remote(std::move(remote));
    co_return VoidResult{};
  }

  std::optional<SessionDescription> local_description() const override {
    std::lock_guard lock(mutex_);
    return local_;
  }

  std::optional<SessionDescription> remote_description() const override {
    std::lock_guard lock(mutex_);
    return remote_;
  }

  bool has_remote_description() const override {
    std::lock_guard lock(mutex_);
    return remote_.has_value();
  }

  awaitable<VoidResult> add_ice_candidate(IceCandidate candidate) override {
    if (closed_) {
      co_return failure("the peer connection is closed");
    }
    std::size_t mline = 0;
    bool data_line = false;
    {
      std::lock_guard lock(mutex_);
      if (!remote_summary_) {
        co_return failure("no remote description is set");
      }
      const auto& sections = remote_summary_->sections;
      // sdpMLineIndex wins when both are given; either way the index is checked against the remote
      // sections below.
      if (candidate.sdp_mline_index) {
        mline = *candidate.sdp_mline_index;
      } else if (candidate.sdp_mid && !candidate.sdp_mid->empty()) {
        auto found = std::ranges::find_if(sections, [&](const auto& s) { return s.mid == *candidate.sdp_mid; });
        if (found == sections.end()) {
          co_return failure("no media section has the mid \"" + *candidate.sdp_mid + "\"");
        }
        mline = static_cast<std::size_t>(found - sections.begin());
      } else {
        co_return failure("the candidate has neither an sdpMid nor an sdpMLineIndex");
      }
      if (mline >= sections.size()) {
        co_return failure("no media section has the index " + std::to_string(mline));
      }
      // Candidates for other sections are accepted but only those of the data section reach the
      // transport.
      data_line = mline == remote_summary_->data_section;
    }
    // An empty candidate string marks the end of candidates, which counts only for the data
    // section.
    if (candidate.candidate.empty()) {
      if (data_line) {
        transport_->end_of_remote_candidates();
      }
      co_return VoidResult{};
    }
    auto line = webrtc_detail::read_candidate(candidate.candidate);
    if (!line) {
      co_return failure(line.error());
    }
    if (!is_address(line->address)) {
      co_return failure("the ICE candidate names the host \"" + line->address +
                        "\"; only candidates with an IP address can be used");
    }
    if (data_line) {
      transport_->add_remote_candidate(std::move(*line));
    }
    co_return VoidResult{};
  }

  awaitable<Result<std::shared_ptr<DataChannel>>> create_data_channel(std::string label) override {
    if (closed_) {
      co_return failure("the peer connection is closed");
    }
    // The label's length has to fit in 16 bits, so at most 65535 bytes.
    if (label.size() > 65535) {
      co_return failure("the data channel label is too long");
    }
    // A local channel has an empty protocol; make_channel registers it so later size limits and
    // the close reach it.
    auto channel = make_channel(std::move(label), "");
    transport_->add_channel(channel);
    co_return std::shared_ptr<DataChannel>(channel);
  }

  awaitable<VoidResult> close() override {
    // Only the first call starts the close, but every caller, later ones too, waits until the
    // transport's callback marks the teardown done.
    if (!closed_.exchange(true)) {
      {
        std::lock_guard lock(mutex_);
        // Set first, so that post() drops handler events from here on.
        events_closed_ = true;
      }
      // The callback's shared_ptr keeps the connection alive until the transport has finished
      // closing, then tells the channels and wakes the waiters.
      transport_->close([self = shared_from_this()] {
        self->report_channels_closed();
        self->teardown_.change_and_wake([&] { self->torn_down_ = true; });
      });
      close_bridges(executor_, std::move(bridges_));
    }
    co_await teardown_.wait_while([this] { return !torn_down_; });
    co_return VoidResult{};
  }

  // Zero and an empty cause while no transport is attached.
  std::uint64_t own_records_sealed() const override { return transport_ ? transport_->own_records_sealed() : 0; }
  std::string failure_cause() const override { return transport_ ? transport_->failure_cause() : std::string(); }

  // Each handler is read at the moment its event is posted, so a replacement applies to later
  // events only.
  void on_connection_state_change(ConnectionStateHandler handler) override {
    std::lock_guard lock(mutex_);
    connection_state_handler_ = std::move(handler);
  }
  void on_ice_connection_state_change(IceConnectionStateHandler handler) override {
    std::lock_guard lock(mutex_);
    ice_state_handler_ = std::move(handler);
  }
  void on_ice_gathering_state_change(IceGatheringStateHandler handler) override {
    std::lock_guard lock(mutex_);
    gathering_handler_ = std::move(handler);
  }
  void on_local_candidate(LocalCandidateHandler handler) override {
    std::lock_guard lock(mutex_);
    candidate_handler_ = std::move(handler);
  }
  void on_data_channel(DataChannelHandler handler) override {
    std::lock_guard lock(mutex_);
    data_channel_handler_ = std::move(handler);
  }

  // ---- TransportEvents (network thread)

  void transport_state(RtcPeerConnectionState state) override {
    post_to(&NetPeerConnection::connection_state_handler_, state);
  }

  void transport_ice_state(IceConnectionState state) override {
    post_to(&NetPeerConnection::ice_state_handler_, state);
  }

  void transport_gathering(IceGatheringState state) override { post_to(&NetPeerConnection::gathering_handler_, state); }

  // No line means gathering ended; the handler then gets an empty optional.
  void transport_candidate(std::optional<std::string> line) override {
    if (!line) {
      post_to(&NetPeerConnection::candidate_handler_, std::optional<IceCandidate>());
      return;
    }
    IceCandidate candidate;
    candidate.candidate = std::move(*line);
    // Every local candidate is given for index 0 with the mid of the local data section and the
    // local ufrag.
    candidate.sdp_mline_index = 0;
    {
      std::lock_guard lock(mutex_);
      candidate.sdp_mid = local_mid_;
    }
    candidate.username_fragment = transport_->ice_ufrag();
    post_to(&NetPeerConnection::candidate_handler_, std::optional<IceCandidate>(std::move(candidate)));
  }

  // Channels the peer opens are built by the same path as local ones, so they are tracked in
  // channels_ as well.
  std::shared_ptr<NetDataChannel> transport_make_channel(std::string label, std::string protocol) override {
    return make_channel(std::move(label), std::move(protocol));
  }

  void transport_channel(std::shared_ptr<NetDataChannel> channel) override {
    post_to(&NetPeerConnection::data_channel_handler_, std::shared_ptr<DataChannel>(std::move(channel)));
  }

 private:
  using Work = std::function<awaitable<void>()>;

  // A moment after the agent's close, so that its goodbye to the TURN
  // server still goes through.
  static void close_bridges(const boost::asio::any_io_executor& executor, TurnTlsBridges bridges) {
    if (bridges.empty()) {
      return;
    }
    // The handler holds the timer and the bridges, and closes each bridge whatever error code the
    // wait ends with.
    auto timer = std::make_shared<boost::asio::steady_timer>(executor, std::chrono::seconds(2));
    timer->async_wait([timer, bridges = std::move(bridges)](const boost::system::error_code&) {
      for (const auto& bridge : bridges) {
        bridge->close();
      }
    });
  }

  std::shared_ptr<NetDataChannel> make_channel(std::string label, std::string protocol) {
    // The channel reaches the transport through a weak_ptr, so it never keeps the transport alive.
    auto channel = std::make_shared<NetDataChannel>(executor_, std::move(label), std::move(protocol),
                                                    std::weak_ptr<webrtc_detail::ChannelLink>(transport_));
    std::lock_guard lock(mutex_);
    channel->set_max_message_size(max_message_size_);
    // Expired entries are pruned at each creation, so channels_ does not grow with channels
    // already gone.
    std::erase_if(channels_, [](const auto& weak) { return weak.expired(); });
    channels_.push_back(channel);
    return channel;
  }

  void report_channels_closed() {
    std::vector<std::weak_ptr<NetDataChannel>> channels;
    {
      std::lock_guard lock(mutex_);
      // The list is copied under the lock and report_closed runs outside it, so no channel code
      // runs while mutex_ is held.
      channels = channels_;
    }
    for (const auto& weak : channels) {
      if (auto channel = weak.lock()) {
        channel->report_closed();
      }
    }
  }

  // Queues one unit of work for the handlers, in order.
  void post(Work work) {
    std::lock_guard lock(mutex_);
    // After close() nothing more is queued.
    if (events_closed_) {
      return;
    }
    events_.events().push_back(std::move(work));
    // The queue shares mutex_, so it is started while the lock is held. The function given to it
    // takes units off the front one at a time, so handlers run in the order posted, and its
    // shared_ptr keeps the connection alive while they run.
    events_.start_locked(executor_, [self = shared_from_this()](std::deque<Work>& events) {
      std::optional<Work> next(std::move(events.front()));
      events.pop_front();
      return next;
    });
  }

  template <class Handler, class... Args>
  void post_to(Handler NetPeerConnection::*member, Args... args) {
    // The handler is copied under the lock and posted after the lock is released, because post
    // takes the lock again. With no handler set, the event is dropped.
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      handler = this->*member;
    }
    if (handler) {
      // The arguments are copied into the work unit, so each is still valid when the handler runs
      // later on the executor.
      post([handler, args...]() { return handler(args...); });
    }
  }

  boost::asio::any_io_executor executor_;
  const std::string fingerprint_;
  std::uint64_t session_id_ = 0;
  std::shared_ptr<Transport> transport_;
  TurnTlsBridges bridges_;
  // Atomic so each call can test it without mutex_.
  std::atomic<bool> closed_{false};

  mutable std::mutex mutex_;
  Signaling signaling_ = Signaling::stable;
  bool negotiated_ = false;
  bool dtls_client_ = false;
  std::optional<SessionDescription> local_;
  std::optional<SessionDescription> remote_;
  std::optional<SdpSummary> remote_summary_;
  std::string local_mid_;
  std::uint64_t max_message_size_ = webrtc_detail::default_max_message_size;
  std::vector<std::weak_ptr<NetDataChannel>> channels_;
  // The queue locks with the same mutex_ as the rest of this state.
  webrtc_detail::EventQueue<Work> events_{mutex_};
  bool events_closed_ = false;
  ConnectionStateHandler connection_state_handler_;
  IceConnectionStateHandler ice_state_handler_;
  IceGatheringStateHandler gathering_handler_;
  LocalCandidateHandler candidate_handler_;
  DataChannelHandler data_channel_handler_;

  webrtc_detail::WaitList teardown_;
  // Set by the transport's close callback through teardown_, which wakes close().
  bool torn_down_ = false;
};

}  // namespace

Result<SessionDescription> parse_session_description(SdpType type, std::string sdp) {
  // Only the SDP is checked; the text is kept as given.
  if (auto checked = webrtc_detail::check_sdp(sdp); !checked) {
    return failure(checked.error());
  }
  return SessionDescription{type, std::move(sdp)};
}

VoidResult initialize_webrtc() {
  // Runs once; later calls return the first result, a failure included.
  static std::once_flag once;
  static VoidResult result;
  std::call_once(once, [] {
    auto identity = webrtc_detail::dtls_identity();
    if (!identity) {
      result = failure(identity.error());
      return;
    }
    // SCTP is initialized on the network thread, and the caller blocks until that has been done.
    std::promise<void> started;
    auto& network = webrtc_detail::NetworkThread::instance();
    network.post([&started] {
      webrtc_detail::SctpTransport::initialize();
      started.set_value();
    });
    started.get_future().wait();
  });
  return result;
}

namespace {

// Closes without the two-second delay, for bridges that no agent has used.
void close_at_once(const TurnTlsBridges& bridges) {
  for (const auto& bridge : bridges) {
    bridge->close();
  }
}

// The ICE servers in the agent's form. The agent takes one STUN server and
// no STUN over TLS; what it leaves out is logged.
Result<webrtc_detail::IceConfig> agent_ice_config(const std::vector<IceServer>& ice_servers) {
  // What usable_ice_servers leaves out comes back as notices, which are logged before the rest is
  // mapped.
  const auto usable = webrtc_detail::usable_ice_servers(ice_servers, {});
  for (const std::string& notice : usable.notices) {
    log::preformatted.error(notice);
  }
  return webrtc_detail::map_ice_servers(usable.servers);
}

// The agent reaches a "turns:" server through a local bridge that does the
// TLS: each such entry then names its bridge, over TCP.
Result<TurnTlsBridges> open_turn_tls_bridges(const boost::asio::any_io_executor& executor,
                                             webrtc_detail::IceConfig& config) {
  TurnTlsBridges bridges;
  for (auto& turn : config.turn_servers) {
    if (turn.transport != webrtc_detail::RelayTransport::tls) {
      continue;
    }
    auto bridge = webrtc_detail::TurnTlsBridge::open(executor, turn.server);
    if (!bridge) {
      // On any failure, the bridges opened so far close at once.
      close_at_once(bridges);
      return failure(bridge.error());
    }
    // The entry now names the bridge's local port over TCP, so the agent talks plain TURN to it
    // and the bridge does the TLS.
    turn.server = {"127.0.0.1", (*bridge)->port()};
    turn.transport = webrtc_detail::RelayTransport::tcp;
    bridges.push_back(std::move(*bridge));
  }
  return bridges;
}

}  // namespace

Result<std::shared_ptr<PeerConnection>> create_peer_connection(boost::asio::any_io_executor executor,
                                                               const std::vector<IceServer>& ice_servers,
                                                               PeerConnectionTestSeams seams) {
  if (auto init = initialize_webrtc(); !init) {
    return failure(init.error());
  }
  auto config = agent_ice_config(ice_servers);
  if (!config) {
    return failure(config.error());
  }
  auto bridges = open_turn_tls_bridges(executor, *config);
  if (!bridges) {
    return failure(bridges.error());
  }
  auto connection = std::make_shared<NetPeerConnection>(executor, (*webrtc_detail::dtls_identity())->fingerprint);
  auto transport = Transport::create(connection, std::move(*config), seams);
  if (!transport) {
    // If the transport cannot be made, the bridges close at once and the connection, never
    // attached, is released with no transport.
    close_at_once(*bridges);
    return failure(transport.error());
  }
  connection->attach(std::move(*transport), std::move(*bridges));
  return std::shared_ptr<PeerConnection>(std::move(connection));
}

}  // namespace quillbay
