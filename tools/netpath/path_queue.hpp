#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/result.hpp"

struct nfq_handle;
struct nfq_q_handle;
struct nfgenmsg;
struct nfq_data;

namespace netpath {

// What the path does to a packet; the queue reads it for each packet as it
// arrives.
struct PathSettings {
  double rtt_ms = 0;
  double jitter_ms = 0;
  double loss_percent = 0;
};

struct QueueCounters {
  std::uint64_t passed = 0;
  std::uint64_t dropped = 0;
  // Passed after a packet that had come later.
  std::uint64_t reordered = 0;
  // Verdict messages the kernel could not hand us (netlink buffer full).
  std::uint64_t lost_messages = 0;
  std::uint64_t held = 0;
};

// One netfilter queue on its own thread: every packet queued to it is held
// for half the round trip (plus or minus the jitter) and then accepted, or
// dropped at once with the loss probability. Without jitter packets fall
// due in the order they came, and all that are due get one batch verdict.
class PathQueue {
 public:
  PathQueue(std::uint16_t queue_number, PathSettings settings, std::uint64_t seed);
  ~PathQueue();
  PathQueue(const PathQueue&) = delete;
  PathQueue& operator=(const PathQueue&) = delete;

  // Binds the queue and starts the thread.
  quillbay::VoidResult start();
  // Accepts what is still held and stops the thread.
  void stop();

  // A new hold and loss for packets from now on. Packets already held keep
  // their time, and without jitter none passes before one that came
  // earlier. The jitter is fixed at the start.
  void set_rtt(double rtt_ms) { rtt_us_.store(static_cast<std::int64_t>(rtt_ms * 1000.0)); }
  void set_loss(double percent) { loss_ppm_.store(static_cast<std::uint32_t>(percent * 10000.0 + 0.5)); }
  double rtt_ms() const { return static_cast<double>(rtt_us_.load()) / 1000.0; }
  double loss_percent() const { return static_cast<double>(loss_ppm_.load()) / 10000.0; }
  bool jitter() const { return jitter_us_ > 0; }
  std::uint16_t number() const { return queue_number_; }

  QueueCounters counters() const;

 private:
  struct Held {
    std::int64_t due_ns;
    std::uint32_t id;
  };
  static int on_packet(nfq_q_handle* queue, nfgenmsg* message, nfq_data* data, void* self);
  void take(std::uint32_t id);
  void run();
  void release_due(std::int64_t now_ns);
  void release_all();
  void accept(std::uint32_t id);

  std::uint16_t queue_number_;
  std::int64_t jitter_us_;
  std::atomic<std::int64_t> rtt_us_;
  std::atomic<std::uint32_t> loss_ppm_;
  std::mt19937_64 random_;

  nfq_handle* handle_ = nullptr;
  nfq_q_handle* queue_ = nullptr;
  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;

  // Without jitter: in arrival order, which is the order they fall due.
  std::deque<Held> in_order_;
  // With jitter: a heap by due time.
  std::vector<Held> by_due_;
  std::int64_t last_due_ns_ = 0;
  std::uint32_t highest_passed_ = 0;

  std::atomic<std::uint64_t> passed_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> reordered_{0};
  std::atomic<std::uint64_t> lost_messages_{0};
  std::atomic<std::uint64_t> held_{0};
};

// Monotonic clock in nanoseconds.
std::int64_t now_ns();

}  // namespace netpath
