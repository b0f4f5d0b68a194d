#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "webrtc/sctp/net_data_channel.hpp"
#include "webrtc/sctp/pacer.hpp"
#include "webrtc/sctp/sctp_timers.hpp"
#include "webrtc/sctp/window.hpp"
#include "webrtc/thread/network_thread.hpp"

struct socket;

namespace quillbay::webrtc_detail {

// usrsctp's settings for the process, and those of each socket (buffers,
// path MTU, stream resets, the events we read), as the transport uses them.
// The buffers are then sized as the association runs (SctpWindows).
void configure_sctp_stack();
bool configure_sctp_socket(struct socket* socket);

// The congestion control of the sockets configured from now on: one of
// usrsctp's modules (SCTP_CC_*; SCTP_CC_MODEL unless set). Benchmarks
// compare them with it.
void set_congestion_control(std::uint32_t module);
std::uint32_t congestion_control();

// The SCTP association of one connection (usrsctp in AF_CONN mode, its
// packets carried by DTLS) with the data channels on it (DCEP, RFC 8832).
// Network thread only. SCTP's own timers run from the network thread's clock.
class SctpTransport {
 public:
  class Owner {
   public:
    // One SCTP packet to go out over DTLS.
    virtual void sctp_send(const std::uint8_t* data, std::size_t size) = 0;
    virtual void sctp_up() = 0;
    // The association ended (the peer closed or aborted it, or it failed),
    // with why, in words that fit after "failed: ".
    virtual void sctp_down(const std::string& why) = 0;
    // The peer opened a channel: make it, and announce it once open.
    virtual std::shared_ptr<NetDataChannel> sctp_make_channel(std::string label, std::string protocol) = 0;
    virtual void sctp_channel_arrived(std::shared_ptr<NetDataChannel> channel) = 0;

   protected:
    ~Owner() = default;
  };

  // Starts usrsctp for the process; network thread, once.
  static void initialize();

  // The DTLS client opens even stream ids, the server odd ones. INIT and
  // COOKIE ECHO are sent again after `first_timeout` without an answer (the
  // COOKIE ECHO after three times the round trip the INIT took if that is
  // longer), doubling, and as often as it takes not to give up sooner than
  // from 1 s; the association's data then has usrsctp's timers as before.
  SctpTransport(Owner& owner, bool dtls_client, std::uint16_t remote_port,
                std::chrono::milliseconds first_timeout = sctp_timers::rto_initial);
  ~SctpTransport();
  SctpTransport(const SctpTransport&) = delete;
  SctpTransport& operator=(const SctpTransport&) = delete;

  // Creates the socket and starts the association; fails with the cause.
  std::string start();
  void receive(const std::uint8_t* data, std::size_t size);

  // A channel of ours: opened once the association is up.
  void open_channel(std::shared_ptr<NetDataChannel> channel);
  void send_from(std::shared_ptr<NetDataChannel> channel);
  void close_channel(std::shared_ptr<NetDataChannel> channel);
  void resume_reading();
  // Sends a heartbeat now, which a live peer answers at once. Once only:
  // unanswered heartbeats count towards the association's failure.
  void request_heartbeat();
  // Resets the open channels' streams, aborts the association (the peer
  // hears of it at once) and reports every channel closed.
  void close();

 private:
  static int output(void* address, void* data, std::size_t size, std::uint8_t tos, std::uint8_t set_df);
  static void upcall(struct socket* socket, void* self, int flags);
  static void tick(unsigned elapsed_ms);

  void service();
  void update_pacing(std::int64_t now_us);
  void schedule_release(std::int64_t now_us);
  void release_paced();
  void read();
  void flush();
  bool send_raw(int stream_id, std::uint32_t ppid, bool ordered, const std::uint8_t* data, std::size_t size);
  void handle_message(int stream_id, std::uint32_t ppid);
  void handle_dcep(int stream_id);
  void handle_notification();
  void open_local(const std::shared_ptr<NetDataChannel>& channel);
  void reset_streams();
  void finish_channel(int stream_id);
  void report_delivered();
  void went_down(const std::string& why);
  void end_channels();
  void hand_over_later(const std::shared_ptr<NetDataChannel>& channel);
  void hand_over();

  Owner& owner_;
  bool dtls_client_;
  std::uint16_t remote_port_;
  std::chrono::milliseconds first_timeout_;
  struct socket* socket_ = nullptr;
  bool registered_ = false;
  bool up_ = false;
  bool down_ = false;
  bool reading_stopped_ = false;
  bool service_wanted_ = false;
  int next_stream_id_;

  std::map<int, std::shared_ptr<NetDataChannel>> channels_;  // by stream id
  std::vector<std::shared_ptr<NetDataChannel>> waiting_;     // ours, until the association is up
  std::deque<std::shared_ptr<NetDataChannel>> sending_;      // with queued messages
  std::set<std::shared_ptr<NetDataChannel>> closing_;        // to reset once their queue is empty
  std::set<int> resets_;                                     // streams to reset
  std::set<int> reset_sent_;                                 // streams whose reset went out
  // Channels with messages for the runtime, handed over once per round of
  // the network thread rather than once per message.
  std::vector<std::shared_ptr<NetDataChannel>> delivered_;
  int undelivered_messages_ = 0;
  bool hand_over_scheduled_ = false;

  SctpWindows windows_;
  // Data packets wait here for the congestion control's pacing rate, read
  // from usrsctp at most once a millisecond.
  Pacer pacer_;
  NetworkTimer release_timer_;
  std::int64_t pacing_read_us_ = 0;

  std::vector<std::uint8_t> buffer_;
  std::vector<std::uint8_t> message_;
  int message_stream_ = -1;
  std::uint32_t message_ppid_ = 0;
  bool message_too_large_ = false;
  std::vector<std::uint8_t> notification_;
};

}  // namespace quillbay::webrtc_detail
