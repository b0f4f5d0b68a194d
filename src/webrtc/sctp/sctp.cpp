#include "webrtc/sctp/sctp.hpp"

#include <arpa/inet.h>
#include <usrsctp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "webrtc/dtls/dtls.hpp"
#include "webrtc/sctp/crc32c.hpp"
#include "webrtc/sctp/dcep.hpp"
#include "webrtc/sctp/sctp_timers.hpp"
#include "webrtc/sdp/sdp.hpp"
#include "webrtc/thread/network_thread.hpp"

namespace quillbay::webrtc_detail {
namespace {

enum : std::uint32_t {
  ppid_control = 50,
  ppid_string = 51,
  ppid_binary_partial = 52,
  ppid_binary = 53,
  ppid_string_partial = 54,
  ppid_string_empty = 56,
  ppid_binary_empty = 57,
};

enum : std::uint8_t { dcep_ack = 0x02, dcep_open = 0x03 };

constexpr int stream_count = 1024;
// Messages a round delivers before the runtime gets them. Each hand-over
// may wake a worker thread, and a wake-up costs more than a handler that
// takes a chunk: a few hundred KiB at a time (well under the receive marks).
constexpr int hand_over_messages = 32;
// Chunks an association keeps queued in each direction: usrsctp's default
// of 512 (~590 KB of 1.1 KB chunks) capped what was in flight whatever the
// window. Enough for the largest window in full chunks, twice over for
// messages that end in part-filled ones.
constexpr std::uint32_t max_queued_chunks = 2 * max_window / 1024;
// A datagram of dtls_mtu carries this much SCTP: path MTU excludes the
// 12-byte common header in AF_CONN mode.
constexpr std::uint32_t path_mtu = dtls_mtu - dtls_record_overhead - 12;

// A SACK for every fourth packet, where usrsctp's default is every second
// (the delayed-SACK timer keeps its default): SACKs go through the same rate
// limit as the data on a shared or half-duplex link, and at one per two
// packets they were 4-5 % of what a transfer put on the wire. A gap is still
// acknowledged at once, so loss is found as soon as before. Each SACK
// releases twice as much, so the burst limit is twice usrsctp's 4 packets.
constexpr std::uint32_t sack_frequency = 4;
constexpr std::uint32_t max_burst_packets = 8;
// The first window, in packets: usrsctp's default is 3 (RFC 9260's 4 KiB or
// so); like TCP's ten segments, a larger one saves a transfer's start
// rounds on a long path (some 0.15 s at 80 ms). usrsctp caps it at the
// burst limit.
constexpr std::uint32_t initial_window_packets = max_burst_packets;

// The model-based module of our usrsctp patch: random loss leaves its
// window alone, where usrsctp's own modules halve theirs.
std::atomic<std::uint32_t> congestion_module{SCTP_CC_MODEL};

// Associations alive on the network thread; usrsctp may still call out for
// one that is closing. Never destroyed: the network thread outlives exit.
std::unordered_set<SctpTransport*>& live() {
  static auto* transports = new std::unordered_set<SctpTransport*>();
  return *transports;
}

template <class T>
bool set_option(struct socket* socket, int level, int name, const T& value) {
  return usrsctp_setsockopt(socket, level, name, &value, sizeof value) == 0;
}

// The handshake's sends of INIT and of COOKIE ECHO, each: as many as
// usrsctp's default of 5 after 1 s, and one more for each halving of that,
// so that a handshake gives up no sooner than it did from 1 s.
constexpr int handshake_attempts = 5;

// The first retransmission timeout and the least one, which bounds what
// the round trip of the INIT gives the COOKIE ECHO.
bool set_handshake_timeouts(struct socket* socket, std::chrono::milliseconds first, std::chrono::milliseconds least) {
  sctp_rtoinfo timeouts{};
  timeouts.srto_assoc_id = SCTP_FUTURE_ASSOC;
  timeouts.srto_initial = static_cast<std::uint32_t>(first.count());
  timeouts.srto_min = static_cast<std::uint32_t>(least.count());
  return set_option(socket, IPPROTO_SCTP, SCTP_RTOINFO, timeouts);
}

bool set_handshake_attempts(struct socket* socket, std::chrono::milliseconds first) {
  int attempts = handshake_attempts;
  for (auto timeout = first; timeout < sctp_timers::rto_initial; timeout *= 2) {
    ++attempts;
  }
  sctp_initmsg init{};
  init.sinit_num_ostreams = stream_count;
  init.sinit_max_instreams = stream_count;
  init.sinit_max_attempts = static_cast<std::uint16_t>(attempts);
  return set_option(socket, IPPROTO_SCTP, SCTP_INITMSG, init);
}

}  // namespace

void set_congestion_control(std::uint32_t module) { congestion_module = module; }

std::uint32_t congestion_control() { return congestion_module; }

void configure_sctp_stack() {
  usrsctp_sysctl_set_sctp_ecn_enable(0);
  usrsctp_sysctl_set_sctp_nr_outgoing_streams_default(stream_count);
  usrsctp_sysctl_set_sctp_rto_initial_default(sctp_timers::rto_initial.count());
  usrsctp_sysctl_set_sctp_rto_min_default(sctp_timers::rto_min.count());
  usrsctp_sysctl_set_sctp_rto_max_default(sctp_timers::rto_max.count());
  usrsctp_sysctl_set_sctp_init_rtx_max_default(handshake_attempts);
  usrsctp_sysctl_set_sctp_assoc_rtx_max_default(10);
  // DTLS authenticates every record, so SCTP's checksum is made by us on
  // the way out (with SSE4.2) and not checked again on the way in.
  usrsctp_enable_crc32c_offload();
  usrsctp_sysctl_set_sctp_max_chunks_on_queue(max_queued_chunks);
  usrsctp_sysctl_set_sctp_initial_cwnd(initial_window_packets);
}

bool configure_sctp_socket(struct socket* socket) {
  linger abort_on_close{1, 0};
  sctp_assoc_value reset{};
  reset.assoc_id = SCTP_FUTURE_ASSOC;
  reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
  sctp_assoc_value congestion{};
  congestion.assoc_id = SCTP_FUTURE_ASSOC;
  congestion.assoc_value = congestion_module;
  sctp_initmsg init{};
  init.sinit_num_ostreams = stream_count;
  init.sinit_max_instreams = stream_count;
  sctp_sack_info sack{};
  sack.sack_assoc_id = SCTP_FUTURE_ASSOC;
  sack.sack_freq = sack_frequency;  // sack_delay 0: the default delay stays
  sctp_assoc_value burst{};
  burst.assoc_id = SCTP_FUTURE_ASSOC;
  burst.assoc_value = max_burst_packets;
  sctp_paddrparams path{};
  path.spp_flags = SPP_PMTUD_DISABLE | SPP_HB_ENABLE;
  path.spp_pathmtu = path_mtu;
  path.spp_hbinterval = sctp_timers::heartbeat_interval.count();
  const int on = 1;
  bool ok = set_option(socket, SOL_SOCKET, SO_LINGER, abort_on_close) &&
            set_option(socket, SOL_SOCKET, SO_RCVBUF, static_cast<int>(offered_window)) &&
            set_option(socket, SOL_SOCKET, SO_SNDBUF, static_cast<int>(initial_window)) &&
            set_option(socket, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset) &&
            set_option(socket, IPPROTO_SCTP, SCTP_PLUGGABLE_CC, congestion) &&
            set_option(socket, IPPROTO_SCTP, SCTP_RECVRCVINFO, on) &&
            set_option(socket, IPPROTO_SCTP, SCTP_NODELAY, on) &&
            set_option(socket, IPPROTO_SCTP, SCTP_INITMSG, init) &&
            set_option(socket, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, path) &&
            set_option(socket, IPPROTO_SCTP, SCTP_DELAYED_SACK, sack) &&
            set_option(socket, IPPROTO_SCTP, SCTP_MAX_BURST, burst);
  for (std::uint16_t type :
       {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SHUTDOWN_EVENT, SCTP_REMOTE_ERROR, SCTP_SENDER_DRY_EVENT}) {
    sctp_event event{};
    event.se_assoc_id = SCTP_ALL_ASSOC;
    event.se_type = type;
    event.se_on = 1;
    ok = ok && set_option(socket, IPPROTO_SCTP, SCTP_EVENT, event);
  }
  return ok;
}

void SctpTransport::initialize() {
  usrsctp_init_nothreads(0, &SctpTransport::output, nullptr);
  configure_sctp_stack();
  NetworkThread::instance().set_tick(&SctpTransport::tick);
}

SctpTransport::SctpTransport(Owner& owner, bool dtls_client, std::uint16_t remote_port,
                             std::chrono::milliseconds first_timeout)
    : owner_(owner),
      dtls_client_(dtls_client),
      remote_port_(remote_port),
      first_timeout_(std::clamp(first_timeout, std::chrono::milliseconds(1), sctp_timers::rto_initial)),
      next_stream_id_(dtls_client ? 0 : 1),
      buffer_(64 * 1024) {}

SctpTransport::~SctpTransport() { close(); }

std::string SctpTransport::start() {
  usrsctp_register_address(this);
  registered_ = true;
  live().insert(this);
  NetworkThread::instance().hold_clock();

  socket_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (socket_ == nullptr) {
    return std::string("could not create the SCTP socket: ") + std::strerror(errno);
  }
  usrsctp_set_non_blocking(socket_, 1);
  usrsctp_set_upcall(socket_, &SctpTransport::upcall, this);

  if (!configure_sctp_socket(socket_) || !set_handshake_timeouts(socket_, first_timeout_, first_timeout_) ||
      !set_handshake_attempts(socket_, first_timeout_)) {
    return std::string("could not set up the SCTP socket: ") + std::strerror(errno);
  }
  sockaddr_conn local{};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(default_sctp_port);
  local.sconn_addr = this;
  if (usrsctp_bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    return std::string("could not bind the SCTP socket: ") + std::strerror(errno);
  }
  sockaddr_conn remote = local;
  remote.sconn_port = htons(remote_port_);
  if (usrsctp_connect(socket_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS) {
    return std::string("could not start the SCTP association: ") + std::strerror(errno);
  }
  service();
  return "";
}

int SctpTransport::output(void* address, void* data, std::size_t size, std::uint8_t, std::uint8_t) {
  auto* self = static_cast<SctpTransport*>(address);
  if (!live().contains(self) || size < 12) {
    return 0;
  }
  auto* packet = static_cast<std::uint8_t*>(data);
  std::memset(packet + 8, 0, 4);
  const std::uint32_t checksum = sctp_checksum(packet, size);
  std::memcpy(packet + 8, &checksum, 4);
  const std::int64_t now = g_get_monotonic_time();
  if (self->pacer_.offer(packet, size, now)) {
    self->owner_.sctp_send(packet, size);
  } else {
    self->schedule_release(now);
  }
  return 0;
}

void SctpTransport::update_pacing(std::int64_t now_us) {
  if (socket_ == nullptr || now_us - pacing_read_us_ < 1000) {
    return;
  }
  pacing_read_us_ = now_us;
  // Modules without a pacing rate (usrsctp's own) leave the packets unpaced.
  sctp_cc_option option{};
  option.option = SCTP_CC_OPT_MODEL_PACING_RATE;
  socklen_t size = sizeof option;
  std::uint64_t rate = 0;
  if (usrsctp_getsockopt(socket_, IPPROTO_SCTP, SCTP_CC_OPTION, &option, &size) == 0) {
    rate = option.aid_value.assoc_value;
  }
  if (rate == pacer_.rate()) {
    return;
  }
  pacer_.set_rate(rate, now_us);
  if (!pacer_.empty()) {
    release_timer_.cancel();
    schedule_release(now_us);
  }
}

void SctpTransport::schedule_release(std::int64_t now_us) {
  if (release_timer_.active()) {
    return;
  }
  if (const auto due = pacer_.next_due(now_us)) {
    release_timer_.start_at(*due, [this] { release_paced(); });
  }
}

void SctpTransport::release_paced() {
  const std::int64_t now = g_get_monotonic_time();
  update_pacing(now);
  // A send that fails the connection closes the association: what is left
  // then goes nowhere.
  const auto next = pacer_.release(now, [this](const std::uint8_t* data, std::size_t size) {
    if (socket_ != nullptr) {
      owner_.sctp_send(data, size);
    }
  });
  if (next && socket_ != nullptr && !release_timer_.active()) {
    release_timer_.start_at(*next, [this] { release_paced(); });
  }
}

void SctpTransport::upcall(struct socket*, void* self, int) {
  // Called inside usrsctp: only note that there is something to do.
  static_cast<SctpTransport*>(self)->service_wanted_ = true;
}

void SctpTransport::tick(unsigned elapsed_ms) {
  usrsctp_handle_timers(elapsed_ms);
  std::vector<SctpTransport*> transports(live().begin(), live().end());
  for (SctpTransport* transport : transports) {
    if (!live().contains(transport)) {
      continue;
    }
    transport->windows_.update(transport->socket_, elapsed_ms);
    transport->update_pacing(g_get_monotonic_time());
    if (transport->service_wanted_) {
      transport->service();
    }
  }
}

void SctpTransport::receive(const std::uint8_t* data, std::size_t size) {
  if (socket_ == nullptr) {
    return;
  }
  usrsctp_conninput(this, data, size, 0);
  update_pacing(g_get_monotonic_time());
  // Most packets complete no message and free no room: nothing to do then.
  if (service_wanted_) {
    service();
  }
}

void SctpTransport::service() {
  for (int round = 0; round < 4 && socket_ != nullptr; ++round) {
    service_wanted_ = false;
    read();
    flush();
    if (!service_wanted_) {
      break;
    }
  }
}

void SctpTransport::read() {
  while (socket_ != nullptr && !reading_stopped_) {
    sockaddr_conn from{};
    socklen_t from_size = sizeof from;
    sctp_rcvinfo info{};
    socklen_t info_size = sizeof info;
    unsigned int info_type = 0;
    int flags = 0;
    const ssize_t got = usrsctp_recvv(socket_, buffer_.data(), buffer_.size(), reinterpret_cast<sockaddr*>(&from),
                                      &from_size, &info, &info_size, &info_type, &flags);
    if (got < 0) {
      if (errno != EWOULDBLOCK && errno != EAGAIN) {
        went_down(std::string("the association failed: ") + std::strerror(errno));
      }
      return;
    }
    if (got == 0) {
      went_down("the peer closed the association");
      return;
    }
    const auto* begin = buffer_.data();
    if ((flags & MSG_NOTIFICATION) != 0) {
      notification_.insert(notification_.end(), begin, begin + got);
      if ((flags & MSG_EOR) != 0) {
        handle_notification();
        notification_.clear();
      }
      continue;
    }
    if (info_type != SCTP_RECVV_RCVINFO) {
      continue;
    }
    windows_.received(static_cast<std::uint64_t>(got));
    message_stream_ = info.rcv_sid;
    message_ppid_ = ntohl(info.rcv_ppid);
    if (message_.size() + static_cast<std::size_t>(got) > local_max_message_size) {
      message_too_large_ = true;
      message_.clear();
    } else if (!message_too_large_) {
      message_.insert(message_.end(), begin, begin + got);
    }
    if ((flags & MSG_EOR) != 0) {
      handle_message(message_stream_, message_ppid_);
      message_.clear();
      message_too_large_ = false;
    }
  }
}

void SctpTransport::handle_message(int stream_id, std::uint32_t ppid) {
  if (ppid == ppid_control) {
    handle_dcep(stream_id);
    return;
  }
  auto found = channels_.find(stream_id);
  if (found == channels_.end()) {
    return;
  }
  const auto& channel = found->second;
  if (message_too_large_) {
    channel->report_error("a message larger than " + std::to_string(local_max_message_size) +
                          " bytes arrived and was dropped");
    return;
  }
  DataChannelMessage message;
  switch (ppid) {
    case ppid_string:
    case ppid_string_partial:
      message.is_string = true;
      message.data = std::move(message_);
      break;
    case ppid_binary:
    case ppid_binary_partial:
      message.data = std::move(message_);
      break;
    case ppid_string_empty:
      message.is_string = true;
      break;
    case ppid_binary_empty:
      break;
    default:
      return;
  }
  message_ = {};
  if (channel->deliver(std::move(message))) {
    reading_stopped_ = true;
  }
  hand_over_later(channel);
}

void SctpTransport::hand_over_later(const std::shared_ptr<NetDataChannel>& channel) {
  if (std::ranges::find(delivered_, channel) == delivered_.end()) {
    delivered_.push_back(channel);
  }
  // A long round must not hold everything back until its end.
  if (++undelivered_messages_ >= hand_over_messages) {
    hand_over();
    return;
  }
  if (!hand_over_scheduled_) {
    hand_over_scheduled_ = true;
    NetworkThread::instance().defer([this] {
      if (live().contains(this)) {
        hand_over_scheduled_ = false;
        hand_over();
      }
    });
  }
}

void SctpTransport::hand_over() {
  undelivered_messages_ = 0;
  auto channels = std::move(delivered_);
  delivered_.clear();
  for (const auto& channel : channels) {
    channel->hand_over();
  }
}

void SctpTransport::handle_dcep(int stream_id) {
  if (message_.empty() || message_too_large_) {
    return;
  }
  if (message_[0] == dcep_ack) {
    return;  // ours is open already
  }
  auto open = read_dcep_open(message_.data(), message_.size());
  if (!open || channels_.contains(stream_id)) {
    return;
  }
  auto channel = owner_.sctp_make_channel(std::move(open->label), std::move(open->protocol));
  if (!channel) {
    return;
  }
  channel->stream_id = stream_id;
  channel->ordered = (open->channel_type & DcepOpen::unordered) == 0;
  channels_[stream_id] = channel;
  const std::uint8_t ack = dcep_ack;
  send_raw(stream_id, ppid_control, true, &ack, 1);
  channel->report_open();
  owner_.sctp_channel_arrived(std::move(channel));
}

void SctpTransport::handle_notification() {
  if (notification_.size() < sizeof(sctp_notification::sn_header)) {
    return;
  }
  std::uint16_t type = 0;
  std::memcpy(&type, notification_.data(), sizeof type);
  switch (type) {
    case SCTP_ASSOC_CHANGE: {
      if (notification_.size() < sizeof(sctp_assoc_change)) {
        return;
      }
      const auto* change = reinterpret_cast<const sctp_assoc_change*>(notification_.data());
      if (change->sac_state == SCTP_COMM_UP && !up_) {
        up_ = true;
        // What the handshake measured stands until the data's own round
        // trips replace it.
        set_handshake_timeouts(socket_, sctp_timers::rto_initial, sctp_timers::rto_min);
        windows_.start(socket_);
        auto waiting = std::move(waiting_);
        waiting_.clear();
        for (const auto& channel : waiting) {
          open_local(channel);
        }
        owner_.sctp_up();
      } else if (change->sac_state == SCTP_COMM_LOST) {
        // A peer's ABORT comes with the notification; our own give-up
        // (retransmissions unanswered) without one.
        went_down(notification_.size() > sizeof(sctp_assoc_change)
                      ? "the peer aborted the association"
                      : "the association's retransmissions went unanswered");
      } else if (change->sac_state == SCTP_SHUTDOWN_COMP) {
        went_down("the association was shut down");
      } else if (change->sac_state == SCTP_CANT_STR_ASSOC) {
        went_down("the association could not be set up");
      }
      break;
    }
    case SCTP_SHUTDOWN_EVENT:
      went_down("the peer shut the association down");
      break;
    case SCTP_SENDER_DRY_EVENT:
      report_delivered();
      break;
    case SCTP_STREAM_RESET_EVENT: {
      if (notification_.size() < sizeof(sctp_stream_reset_event)) {
        return;
      }
      const auto* event = reinterpret_cast<const sctp_stream_reset_event*>(notification_.data());
      const std::size_t count =
          (std::min<std::size_t>(event->strreset_length, notification_.size()) - sizeof(sctp_stream_reset_event)) /
          sizeof(std::uint16_t);
      const bool incoming = (event->strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) != 0;
      const bool refused = (event->strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) != 0;
      for (std::size_t i = 0; i < count; ++i) {
        const int stream_id = event->strreset_stream_list[i];
        auto found = channels_.find(stream_id);
        if (found == channels_.end()) {
          continue;
        }
        if (incoming) {
          // The peer closed its side: close ours too, and the channel is done.
          if (!reset_sent_.contains(stream_id) && !closing_.contains(found->second)) {
            resets_.insert(stream_id);
          }
          finish_channel(stream_id);
        } else if (refused) {
          finish_channel(stream_id);
        }
      }
      reset_streams();
      break;
    }
    default:
      break;
  }
}

void SctpTransport::finish_channel(int stream_id) {
  auto found = channels_.find(stream_id);
  if (found == channels_.end()) {
    return;
  }
  auto channel = found->second;
  channels_.erase(found);
  reset_sent_.erase(stream_id);
  closing_.erase(channel);
  std::erase(sending_, channel);
  channel->report_closing_done();
}

void SctpTransport::open_channel(std::shared_ptr<NetDataChannel> channel) {
  if (down_ || socket_ == nullptr) {
    waiting_.push_back(std::move(channel));
    return;
  }
  if (!up_) {
    waiting_.push_back(std::move(channel));
    return;
  }
  open_local(channel);
}

void SctpTransport::open_local(const std::shared_ptr<NetDataChannel>& channel) {
  if (channel->closing()) {
    channel->report_closing_done();
    return;
  }
  while (channels_.contains(next_stream_id_) && next_stream_id_ < stream_count) {
    next_stream_id_ += 2;
  }
  if (next_stream_id_ >= stream_count) {
    channel->report_error("no SCTP stream is left for another data channel");
    channel->report_closing_done();
    return;
  }
  const int stream_id = next_stream_id_;
  next_stream_id_ += 2;
  channel->stream_id = stream_id;
  channels_[stream_id] = channel;
  const std::string& label = channel->label();
  const std::string& protocol = channel->protocol();
  std::vector<std::uint8_t> open = {dcep_open,
                                    0,  // reliable, ordered
                                    0,
                                    0,  // priority
                                    0,
                                    0,
                                    0,
                                    0,  // reliability parameter
                                    static_cast<std::uint8_t>(label.size() >> 8),
                                    static_cast<std::uint8_t>(label.size()),
                                    static_cast<std::uint8_t>(protocol.size() >> 8),
                                    static_cast<std::uint8_t>(protocol.size())};
  open.insert(open.end(), label.begin(), label.end());
  open.insert(open.end(), protocol.begin(), protocol.end());
  if (!send_raw(stream_id, ppid_control, true, open.data(), open.size())) {
    channels_.erase(stream_id);
    channel->report_closing_done();
    return;
  }
  // Messages may follow the open at once (RFC 8832); the ack is not awaited.
  channel->report_open();
}

bool SctpTransport::send_raw(int stream_id, std::uint32_t ppid, bool ordered, const std::uint8_t* data,
                             std::size_t size) {
  sctp_sndinfo info{};
  info.snd_sid = static_cast<std::uint16_t>(stream_id);
  info.snd_flags = ordered ? 0 : SCTP_UNORDERED;
  info.snd_ppid = htonl(ppid);
  const ssize_t sent = usrsctp_sendv(socket_, data, size, nullptr, 0, &info, sizeof info, SCTP_SENDV_SNDINFO, 0);
  return sent >= 0;
}

void SctpTransport::send_from(std::shared_ptr<NetDataChannel> channel) {
  if (socket_ == nullptr) {
    return;
  }
  sending_.push_back(std::move(channel));
  flush();
}

void SctpTransport::flush() {
  while (socket_ != nullptr && up_ && !sending_.empty()) {
    const auto channel = sending_.front();
    const NetDataChannel::Outgoing* message = channel->front_outgoing();
    if (message == nullptr || channel->stream_id < 0 || !channels_.contains(channel->stream_id)) {
      sending_.pop_front();
      if (message == nullptr && closing_.contains(channel)) {
        resets_.insert(channel->stream_id);
        closing_.erase(channel);
        reset_streams();
      }
      continue;
    }
    static constexpr std::uint8_t empty_byte = 0;
    const bool empty = message->data.empty();
    const std::uint32_t ppid =
        message->is_string ? (empty ? ppid_string_empty : ppid_string) : (empty ? ppid_binary_empty : ppid_binary);
    if (!send_raw(channel->stream_id, ppid, channel->ordered, empty ? &empty_byte : message->data.data(),
                  empty ? 1 : message->data.size())) {
      if (errno == EWOULDBLOCK || errno == EAGAIN) {
        return;  // until SCTP has room again
      }
      channel->report_error(std::string("could not send on the data channel: ") + std::strerror(errno));
    } else {
      windows_.sent(message->data.size());
    }
    channel->pop_outgoing();
    // One message per turn, so that channels share the association.
    sending_.pop_front();
    sending_.push_back(channel);
  }
}

void SctpTransport::close_channel(std::shared_ptr<NetDataChannel> channel) {
  if (std::erase(waiting_, channel) > 0 || channel->stream_id < 0 || !channels_.contains(channel->stream_id) || !up_) {
    channels_.erase(channel->stream_id);
    channel->report_closing_done();
    return;
  }
  // What was queued before the close still goes out first.
  closing_.insert(channel);
  if (std::ranges::find(sending_, channel) == sending_.end()) {
    sending_.push_back(channel);
  }
  flush();
}

void SctpTransport::reset_streams() {
  if (socket_ == nullptr || resets_.empty()) {
    return;
  }
  std::vector<std::uint8_t> request(sizeof(sctp_reset_streams) + resets_.size() * sizeof(std::uint16_t));
  auto* streams = reinterpret_cast<sctp_reset_streams*>(request.data());
  streams->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  streams->srs_number_streams = static_cast<std::uint16_t>(resets_.size());
  std::size_t i = 0;
  for (int stream_id : resets_) {
    streams->srs_stream_list[i++] = static_cast<std::uint16_t>(stream_id);
  }
  if (usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_RESET_STREAMS, request.data(),
                         static_cast<socklen_t>(request.size())) == 0) {
    reset_sent_.insert(resets_.begin(), resets_.end());
    resets_.clear();
  }
  // Otherwise a reset is still under way; these go with the next one.
}

void SctpTransport::resume_reading() {
  reading_stopped_ = false;
  service();
}

void SctpTransport::request_heartbeat() {
  if (socket_ == nullptr || !up_) {
    return;
  }
  sctp_paddrparams path{};
  auto& remote = reinterpret_cast<sockaddr_conn&>(path.spp_address);
  remote.sconn_family = AF_CONN;
  remote.sconn_port = htons(remote_port_);
  remote.sconn_addr = this;
  path.spp_flags = SPP_HB_DEMAND;
  set_option(socket_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, path);
}

void SctpTransport::report_delivered() {
  // A notification read late (reading was stopped) may be older than what
  // went out since: only an association with nothing unacknowledged counts.
  sctp_status status{};
  socklen_t size = sizeof status;
  if (socket_ == nullptr || usrsctp_getsockopt(socket_, IPPROTO_SCTP, SCTP_STATUS, &status, &size) != 0 ||
      status.sstat_unackdata != 0) {
    return;
  }
  for (const auto& [id, channel] : channels_) {
    channel->report_delivered();
  }
}

void SctpTransport::went_down(const std::string& why) {
  if (down_) {
    return;
  }
  end_channels();
  owner_.sctp_down(why);
}

void SctpTransport::end_channels() {
  up_ = false;
  down_ = true;
  hand_over();  // what arrived still reaches the handlers, before the close
  auto channels = std::move(channels_);
  channels_.clear();
  for (auto& [id, channel] : channels) {
    channel->report_closed();
  }
  for (auto& channel : waiting_) {
    channel->report_closed();
  }
  waiting_.clear();
  sending_.clear();
  closing_.clear();
}

void SctpTransport::close() {
  if (socket_ != nullptr) {
    if (up_) {
      for (const auto& [id, channel] : channels_) {
        resets_.insert(id);
      }
      reset_streams();
    }
    usrsctp_set_upcall(socket_, nullptr, nullptr);
    usrsctp_close(socket_);  // with SO_LINGER 0: ABORT
    socket_ = nullptr;
    release_timer_.cancel();
  }
  if (registered_) {
    usrsctp_deregister_address(this);
    registered_ = false;
    live().erase(this);
    NetworkThread::instance().release_clock();
  }
  end_channels();
}

}  // namespace quillbay::webrtc_detail
