#include "webrtc/transport.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <gio/gio.h>
#include <nice/agent.h>

#include <cassert>
#include <cstdio>
#include <mutex>

#include "webrtc/thread/network_thread.hpp"

namespace quillbay::webrtc_detail {
namespace {

// Room for the SCTP window and bursts on every UDP socket of the agent:
// with the kernel's default buffers, bulk transfers drop datagrams.
constexpr int udp_buffer = 4 << 20;
// Datagrams that come before our DTLS role is known are kept, this many.
constexpr std::size_t early_datagrams = 32;

bool has_property(gpointer object, const char* name) {
  return g_object_class_find_property(G_OBJECT_GET_CLASS(object), name) != nullptr;
}

void enlarge(int fd, int option, int force_option) {
  // Beyond the system's limit only with CAP_NET_ADMIN; else up to the limit.
  if (setsockopt(fd, SOL_SOCKET, force_option, &udp_buffer, sizeof udp_buffer) != 0) {
    setsockopt(fd, SOL_SOCKET, option, &udp_buffer, sizeof udp_buffer);
  }
}

}  // namespace

template <class F>
void Transport::on_network(F work) {
  NetworkThread::instance().post([self = shared_from_this(), work = std::move(work)]() mutable {
    if (!self->closed_) {
      work(*self);
    }
  });
}

Result<std::shared_ptr<Transport>> Transport::create(std::weak_ptr<TransportEvents> events, IceConfig ice,
                                                     const PeerConnectionTestSeams& seams) {
  const bool relay_only = seams.relay_only;
  // Whoever lets it go last, it goes on the network thread, where all it
  // owns lives.
  std::shared_ptr<Transport> transport(new Transport(std::move(events), std::move(ice), relay_only),
                                       [](Transport* done) { run_on_network([done] { delete done; }); });
  // Aggressive nomination: the controlling side's checks carry
  // USE-CANDIDATE, so the first pair that works is taken at once, where
  // regular nomination checks it once more first (a round trip and a few of
  // the agent's ticks later). A controlled agent takes USE-CANDIDATE alike
  // in either case, so the peer needs nothing new.
  const auto options = static_cast<NiceAgentOption>(NICE_AGENT_OPTION_ICE_TRICKLE);
  NiceAgent* agent = nice_agent_new_full(NetworkThread::instance().context(), NICE_COMPATIBILITY_RFC5245, options);
  if (agent == nullptr) {
    return failure("could not create the ICE agent");
  }
  if (has_property(agent, "upnp")) {
    g_object_set(agent, "upnp", FALSE, nullptr);
  }
  // No ICE-TCP: its passive candidates listen on the host's addresses and
  // take every connection anyone who sees them opens, unauthenticated and
  // for as long as it is held. TURN over TCP and TLS is unaffected and
  // stays the way through networks that block UDP.
  if (has_property(agent, "ice-tcp")) {
    g_object_set(agent, "ice-tcp", FALSE, nullptr);
  }
  if (relay_only) {
    g_object_set(agent, "force-relay", TRUE, nullptr);
  }
  if (seams.keepalive_conncheck) {
    g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
  }
  const guint stream = nice_agent_add_stream(agent, 1);
  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  if (stream == 0 || !nice_agent_get_local_credentials(agent, stream, &ufrag, &pwd)) {
    g_object_unref(agent);
    return failure("could not create the ICE stream");
  }
  nice_agent_set_stream_name(agent, stream, "application");
  transport->agent_ = agent;
  transport->stream_ = stream;
  transport->ice_ufrag_ = ufrag;
  transport->ice_pwd_ = pwd;
  g_free(ufrag);
  g_free(pwd);
  Transport* raw = transport.get();
  g_signal_connect(agent, "new-candidate-full", G_CALLBACK(on_candidate), raw);
  g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(on_gathering_done), raw);
  g_signal_connect(agent, "component-state-changed", G_CALLBACK(on_component_state), raw);
  g_signal_connect(agent, "new-selected-pair-full", G_CALLBACK(on_selected_pair), raw);
  return transport;
}

Transport::Transport(std::weak_ptr<TransportEvents> events, IceConfig ice, bool relay_only)
    : events_(std::move(events)),
      ice_(std::move(ice)),
      relay_only_(relay_only),
      direct_(std::make_shared<DirectPath>(*this)) {}

Transport::~Transport() {
  // Reached only once close() has run, or if creation failed half-way.
  assert(NetworkThread::instance().is_current());
  stop_liveness();
  direct_->close();
  if (agent_ != nullptr) {
    g_signal_handlers_disconnect_by_data(agent_, this);
    g_object_unref(agent_);
  }
}

// ---- operations (any thread)

void Transport::start_gathering(bool controlling) {
  on_network([controlling](Transport& self) {
    if (self.gathering_started_) {
      return;
    }
    self.gathering_started_ = true;
    g_object_set(self.agent_, "controlling-mode", controlling ? TRUE : FALSE, nullptr);
    nice_agent_attach_recv(self.agent_, self.stream_, 1, NetworkThread::instance().context(), on_receive, &self);
    self.configure_servers_and_gather();
  });
}

void Transport::set_remote(RemoteTransport remote) {
  on_network([remote = std::move(remote)](Transport& self) mutable {
    nice_agent_set_remote_credentials(self.agent_, self.stream_, remote.ice_ufrag.c_str(), remote.ice_pwd.c_str());
    self.handshake_timers_.remote_credentials(HandshakeTimers::Clock::now());
    for (const auto& candidate : remote.candidates) {
      self.apply_candidate(candidate);
    }
    if (remote.end_of_candidates) {
      nice_agent_peer_candidate_gathering_done(self.agent_, self.stream_);
    }
    self.remote_ = std::move(remote);
    self.maybe_start_dtls();
  });
}

void Transport::add_remote_candidate(CandidateLine candidate) {
  on_network([candidate = std::move(candidate)](Transport& self) { self.apply_candidate(candidate); });
}

void Transport::end_of_remote_candidates() {
  on_network([](Transport& self) { nice_agent_peer_candidate_gathering_done(self.agent_, self.stream_); });
}

void Transport::add_channel(std::shared_ptr<NetDataChannel> channel) {
  on_network([channel = std::move(channel)](Transport& self) mutable {
    if (self.sctp_) {
      self.sctp_->open_channel(std::move(channel));
    } else {
      self.channels_.push_back(std::move(channel));
    }
  });
}

void Transport::close(std::move_only_function<void()> done) {
  NetworkThread::instance().post([self = shared_from_this(), done = std::move(done)]() mutable {
    self->teardown();
    if (done) {
      done();
    }
  });
}

void Transport::channel_has_outgoing(std::shared_ptr<NetDataChannel> channel) {
  on_network([channel = std::move(channel)](Transport& self) mutable {
    if (self.sctp_) {
      self.sctp_->send_from(std::move(channel));
    }
  });
}

void Transport::channel_close(std::shared_ptr<NetDataChannel> channel) {
  on_network([channel = std::move(channel)](Transport& self) mutable {
    if (self.sctp_) {
      self.sctp_->close_channel(std::move(channel));
      return;
    }
    std::erase(self.channels_, channel);
    channel->report_closing_done();
  });
}

void Transport::resume_reading() {
  on_network([](Transport& self) {
    if (self.sctp_) {
      self.sctp_->resume_reading();
    }
  });
}

// ---- ICE

void Transport::configure_servers_and_gather() {
  // libnice takes addresses only: names are looked up first.
  struct Lookup {
    std::shared_ptr<Transport> self;
    std::string* host;
  };
  std::vector<std::string*> hosts;
  if (ice_.stun_server) {
    hosts.push_back(&ice_.stun_server->host);
  }
  for (auto& turn : ice_.turn_servers) {
    hosts.push_back(&turn.server.host);
  }
  for (std::string* host : hosts) {
    if (host->empty() || g_hostname_is_ip_address(host->c_str())) {
      continue;
    }
    ++pending_lookups_;
    GResolver* resolver = g_resolver_get_default();
    g_resolver_lookup_by_name_async(
        resolver, host->c_str(), nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Lookup> lookup(static_cast<Lookup*>(data));
          GList* addresses = g_resolver_lookup_by_name_finish(G_RESOLVER(source), result, nullptr);
          std::string found;
          for (GList* item = addresses; item != nullptr; item = item->next) {
            auto* address = G_INET_ADDRESS(item->data);
            gchar* text = g_inet_address_to_string(address);
            if (found.empty() || g_inet_address_get_family(address) == G_SOCKET_FAMILY_IPV4) {
              found = text;
            }
            g_free(text);
            if (g_inet_address_get_family(address) == G_SOCKET_FAMILY_IPV4) {
              break;
            }
          }
          g_resolver_free_addresses(addresses);
          *lookup->host = found;  // empty: the server is left out
          Transport& self = *lookup->self;
          if (--self.pending_lookups_ == 0 && !self.closed_) {
            self.gather();
          }
        },
        new Lookup{shared_from_this(), host});
    g_object_unref(resolver);
  }
  if (pending_lookups_ == 0) {
    gather();
  }
}

void Transport::gather() {
  if (ice_.stun_server && !ice_.stun_server->host.empty()) {
    g_object_set(agent_, "stun-server", ice_.stun_server->host.c_str(), "stun-server-port",
                 static_cast<guint>(ice_.stun_server->port), nullptr);
  }
  for (const auto& turn : ice_.turn_servers) {
    if (turn.server.host.empty() || turn.transport == RelayTransport::tls) {
      continue;  // TLS goes through a bridge, which turns it into TCP first
    }
    nice_agent_set_relay_info(
        agent_, stream_, 1, turn.server.host.c_str(), turn.server.port, turn.username.c_str(), turn.credential.c_str(),
        turn.transport == RelayTransport::tcp ? NICE_RELAY_TYPE_TURN_TCP : NICE_RELAY_TYPE_TURN_UDP);
  }
  if (auto events = events_.lock()) {
    events->transport_gathering(IceGatheringState::gathering);
  }
  handshake_timers_.gathering_started(HandshakeTimers::Clock::now());
  if (!nice_agent_gather_candidates(agent_, stream_)) {
    if (auto events = events_.lock()) {
      events->transport_gathering(IceGatheringState::complete);
      events->transport_candidate(std::nullopt);
    }
    return;
  }
  enlarge_socket_buffers();
}

void Transport::enlarge_socket_buffers() {
  GPtrArray* sockets = nice_agent_get_sockets(agent_, stream_, 1);
  if (sockets == nullptr) {
    return;
  }
  for (guint i = 0; i < sockets->len; ++i) {
    auto* socket = G_SOCKET(g_ptr_array_index(sockets, i));
    if (g_socket_get_socket_type(socket) == G_SOCKET_TYPE_DATAGRAM) {
      const int fd = g_socket_get_fd(socket);
      enlarge(fd, SO_RCVBUF, SO_RCVBUFFORCE);
      enlarge(fd, SO_SNDBUF, SO_SNDBUFFORCE);
    }
  }
  g_ptr_array_unref(sockets);
}

void Transport::apply_candidate(const CandidateLine& line) {
  if (line.component != 1) {
    return;  // RTCP's: a data session multiplexes everything on one
  }
  NiceCandidateType type = NICE_CANDIDATE_TYPE_HOST;
  if (line.type == "srflx") {
    type = NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE;
  } else if (line.type == "prflx") {
    type = NICE_CANDIDATE_TYPE_PEER_REFLEXIVE;
  } else if (line.type == "relay") {
    type = NICE_CANDIDATE_TYPE_RELAYED;
  }
  NiceCandidate* candidate = nice_candidate_new(type);
  candidate->stream_id = stream_;
  candidate->component_id = 1;
  candidate->priority = line.priority;
  if (line.transport == "udp") {
    candidate->transport = NICE_CANDIDATE_TRANSPORT_UDP;
  } else if (line.tcp_type == "active") {
    candidate->transport = NICE_CANDIDATE_TRANSPORT_TCP_ACTIVE;
  } else if (line.tcp_type == "passive") {
    candidate->transport = NICE_CANDIDATE_TRANSPORT_TCP_PASSIVE;
  } else {
    candidate->transport = NICE_CANDIDATE_TRANSPORT_TCP_SO;
  }
  g_strlcpy(candidate->foundation, line.foundation.c_str(), NICE_CANDIDATE_MAX_FOUNDATION);
  if (nice_address_set_from_string(&candidate->addr, line.address.c_str())) {
    nice_address_set_port(&candidate->addr, line.port);
    if (line.related_address && nice_address_set_from_string(&candidate->base_addr, line.related_address->c_str())) {
      nice_address_set_port(&candidate->base_addr, line.related_port.value_or(0));
    }
    GSList* list = g_slist_append(nullptr, candidate);
    nice_agent_set_remote_candidates(agent_, stream_, 1, list);
    g_slist_free(list);
  }
  nice_candidate_free(candidate);
}

void Transport::on_candidate(NiceAgent* agent, NiceCandidate* candidate, void* data) {
  auto& self = *static_cast<Transport*>(data);
  if (self.relay_only_ && candidate->type != NICE_CANDIDATE_TYPE_RELAYED) {
    return;
  }
  gchar* sdp = nice_agent_generate_local_candidate_sdp(agent, candidate);
  if (sdp == nullptr) {
    return;
  }
  std::string line = sdp;
  g_free(sdp);
  if (line.starts_with("a=")) {
    line.erase(0, 2);
  }
  if (auto events = self.events_.lock()) {
    events->transport_candidate(std::move(line));
  }
}

void Transport::on_gathering_done(NiceAgent*, unsigned, void* data) {
  auto& self = *static_cast<Transport*>(data);
  if (auto events = self.events_.lock()) {
    events->transport_gathering(IceGatheringState::complete);
    events->transport_candidate(std::nullopt);
  }
}

void Transport::on_selected_pair(NiceAgent* agent, unsigned stream, unsigned component, NiceCandidate* local,
                                 NiceCandidate* remote, void* data) {
  auto& self = *static_cast<Transport*>(data);
  if (component != 1) {
    return;
  }
  self.handshake_timers_.pair_selected(HandshakeTimers::Clock::now());
  self.direct_->close();
  if (local->type == NICE_CANDIDATE_TYPE_RELAYED || local->transport != NICE_CANDIDATE_TRANSPORT_UDP) {
    return;
  }
  GSocket* socket = nice_agent_get_selected_socket(agent, stream, component);
  if (socket == nullptr) {
    return;
  }
  sockaddr_storage address{};
  nice_address_copy_to_sockaddr(&remote->addr, reinterpret_cast<sockaddr*>(&address));
  const socklen_t size = address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  self.direct_->open(socket, address, size);
}

void Transport::on_component_state(NiceAgent*, unsigned, unsigned component, unsigned state, void* data) {
  auto& self = *static_cast<Transport*>(data);
  if (component != 1) {
    return;
  }
  switch (state) {
    case NICE_COMPONENT_STATE_DISCONNECTED:
      if (self.ice_state_ == IceConnectionState::connected || self.ice_state_ == IceConnectionState::completed) {
        self.set_ice_state(IceConnectionState::disconnected);
        self.set_state(RtcPeerConnectionState::disconnected);
      }
      break;
    case NICE_COMPONENT_STATE_CONNECTING:
      self.set_ice_state(IceConnectionState::checking);
      self.set_state(RtcPeerConnectionState::connecting);
      break;
    case NICE_COMPONENT_STATE_CONNECTED:
    case NICE_COMPONENT_STATE_READY:
      self.set_ice_state(state == NICE_COMPONENT_STATE_READY ? IceConnectionState::completed
                                                             : IceConnectionState::connected);
      self.ice_connected_ = true;
      if (self.state_ == RtcPeerConnectionState::disconnected) {
        self.set_state(self.dtls_ && self.dtls_->connected() ? RtcPeerConnectionState::connected
                                                             : RtcPeerConnectionState::connecting);
      }
      self.maybe_start_dtls();
      break;
    case NICE_COMPONENT_STATE_FAILED:
      self.set_ice_state(IceConnectionState::failed);
      self.fail("no pair of candidates could reach the peer");
      break;
    default:
      break;
  }
}

void Transport::on_receive(NiceAgent*, unsigned, unsigned, unsigned size, char* data, void* raw) {
  static_cast<Transport*>(raw)->take_datagram(reinterpret_cast<const std::uint8_t*>(data), size);
}

void Transport::gro_dtls(const std::uint8_t* data, std::size_t size) { take_datagram(data, size); }

void Transport::take_datagram(const std::uint8_t* data, std::size_t size) {
  if (closed_ || !is_dtls(data, size)) {
    return;
  }
  if (dtls_) {
    dtls_->receive(data, size);
  } else if (early_datagrams_.size() < early_datagrams) {
    early_datagrams_.emplace_back(data, data + size);
  }
}

// ---- DTLS

void Transport::maybe_start_dtls() {
  if (dtls_ || !remote_ || !ice_connected_ || state_ == RtcPeerConnectionState::failed) {
    return;
  }
  auto identity = dtls_identity();
  if (!identity) {
    fail(identity.error());
    return;
  }
  set_state(RtcPeerConnectionState::connecting);
  dtls_ = std::make_unique<DtlsSession>(*this, **identity, remote_->dtls_client, remote_->fingerprints,
                                        handshake_timers_.first_timeout());
  dtls_->start();
  auto early = std::move(early_datagrams_);
  early_datagrams_.clear();
  for (const auto& datagram : early) {
    if (!dtls_) {
      break;
    }
    dtls_->receive(datagram.data(), datagram.size());
  }
}

void Transport::dtls_send(const std::uint8_t* data, std::size_t size) {
  if (!direct_->send(data, size) && agent_ != nullptr) {
    nice_agent_send(agent_, stream_, 1, static_cast<guint>(size), reinterpret_cast<const gchar*>(data));
  }
}

void Transport::dtls_connected() {
  set_state(RtcPeerConnectionState::connected);
  start_liveness();
  sctp_ =
      std::make_unique<SctpTransport>(*this, dtls_->client(), remote_->sctp_port, handshake_timers_.first_timeout());
  if (auto problem = sctp_->start(); !problem.empty()) {
    fail(problem);
    return;
  }
  auto channels = std::move(channels_);
  channels_.clear();
  for (auto& channel : channels) {
    sctp_->open_channel(std::move(channel));
  }
}

void Transport::dtls_failed(const std::string& why) { fail(why); }

void Transport::dtls_data(std::uint8_t* data, std::size_t size) {
  heard_from_peer_ = true;
  if (sctp_) {
    sctp_->receive(data, size);
  }
}

void Transport::dtls_closed() {
  if (sctp_) {
    sctp_->close();
  }
}

// ---- SCTP

void Transport::sctp_send(const std::uint8_t* data, std::size_t size) {
  if (dtls_) {
    dtls_->send(data, size);
    own_records_sealed_.store(dtls_->own_records_sealed(), std::memory_order_relaxed);
  }
}

void Transport::sctp_up() {}

void Transport::sctp_down(const std::string& why) {
  // The connection itself goes on until DTLS or liveness end it; that is
  // then why.
  if (sctp_ended_.empty()) {
    sctp_ended_ = why;
  }
}

std::shared_ptr<NetDataChannel> Transport::sctp_make_channel(std::string label, std::string protocol) {
  if (auto events = events_.lock()) {
    return events->transport_make_channel(std::move(label), std::move(protocol));
  }
  return nullptr;
}

void Transport::sctp_channel_arrived(std::shared_ptr<NetDataChannel> channel) {
  if (auto events = events_.lock()) {
    events->transport_channel(std::move(channel));
  }
}

// ---- states and teardown

void Transport::set_state(RtcPeerConnectionState state) {
  if (state == state_ || state_ == RtcPeerConnectionState::failed || state_ == RtcPeerConnectionState::closed) {
    return;
  }
  state_ = state;
  if (auto events = events_.lock()) {
    events->transport_state(state);
  }
}

void Transport::set_ice_state(IceConnectionState state) {
  if (state == ice_state_ || ice_state_ == IceConnectionState::failed) {
    return;
  }
  ice_state_ = state;
  if (auto events = events_.lock()) {
    events->transport_ice_state(state);
  }
}

// ---- liveness (liveness.hpp: this only carries out its answers)

void Transport::start_liveness() {
  if (liveness_timer_.active()) {
    return;
  }
  liveness_.emplace(Liveness::Clock::now());
  heard_from_peer_ = false;
  liveness_timer_.start_every(liveness::check_interval, [this] { look_at_liveness(); });
}

void Transport::stop_liveness() {
  peer_silent_.store(false, std::memory_order_relaxed);
  liveness_timer_.cancel();
}

void Transport::take_heard(Liveness::Clock::time_point now) {
  if (heard_from_peer_) {
    heard_from_peer_ = false;
    liveness_->heard(now);
  }
}

void Transport::look_at_liveness() {
  const auto now = Liveness::Clock::now();
  take_heard(now);
  // Only where a closed port's answer can be read.
  const auto answer = liveness_->look(now, direct_->can_probe());
  if (!answer.fail) {
    peer_silent_.store(liveness_->silent(now), std::memory_order_relaxed);
  }
  carry_out(answer);
}

void Transport::gro_remote_port_closed() {
  if (!liveness_ || !liveness_timer_.active()) {
    return;
  }
  const auto now = Liveness::Clock::now();
  // What came before the report does not answer it.
  take_heard(now);
  carry_out(liveness_->port_closed(now));
}

void Transport::carry_out(const Liveness::Answer& answer) {
  if (answer.fail) {
    set_ice_state(IceConnectionState::failed);
    fail(*answer.fail);
    return;
  }
  if (answer.heartbeat && sctp_) {
    sctp_->request_heartbeat();
  }
  if (answer.probe) {
    direct_->probe();
  }
}

std::string Transport::failure_cause() const {
  std::lock_guard lock(cause_mutex_);
  return failure_cause_;
}

void Transport::fail(const std::string& cause) {
  if (state_ != RtcPeerConnectionState::failed && state_ != RtcPeerConnectionState::closed) {
    std::lock_guard lock(cause_mutex_);
    if (failure_cause_.empty()) {
      // Once the association has ended, what follows is its consequence.
      failure_cause_ = sctp_ended_.empty() ? cause : sctp_ended_ + " (then " + cause + ")";
    }
  }
  stop_liveness();
  set_state(RtcPeerConnectionState::failed);
  if (sctp_) {
    sctp_->close();
  }
  for (auto& channel : channels_) {
    channel->report_closed();
  }
  channels_.clear();
}

void Transport::teardown() {
  if (closed_) {
    return;
  }
  closed_ = true;
  stop_liveness();
  // SCTP first: its streams are reset and the association aborted over a
  // DTLS session that still works, so the peer hears of it at once.
  if (sctp_) {
    sctp_->close();
  }
  for (auto& channel : channels_) {
    channel->report_closed();
  }
  channels_.clear();
  if (dtls_) {
    dtls_->close();
  }
  direct_->close();
  if (agent_ != nullptr) {
    g_signal_handlers_disconnect_by_data(agent_, this);
    if (gathering_started_) {
      nice_agent_attach_recv(agent_, stream_, 1, NetworkThread::instance().context(), nullptr, nullptr);
    }
    // The agent says goodbye to TURN servers on its own; its task keeps it
    // alive until then.
    nice_agent_close_async(agent_, nullptr, nullptr);
    g_object_unref(agent_);
    agent_ = nullptr;
  }
  sctp_.reset();
  dtls_.reset();
}

}  // namespace quillbay::webrtc_detail
