#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <glib.h>

namespace quillbay::webrtc_detail {

// A timer on the network thread's context that owns its GSource: starting
// it again replaces what was set, and cancelling or destroying it stops it.
// Network thread only. A one-shot's callback may start the timer again or
// destroy it; a repeating one's may cancel it, but not destroy it.
class NetworkTimer {
 public:
  NetworkTimer() = default;
  ~NetworkTimer();
  NetworkTimer(const NetworkTimer&) = delete;
  NetworkTimer& operator=(const NetworkTimer&) = delete;

  // Calls `fire` once, `delay` from now.
  void start_once(std::chrono::milliseconds delay, std::move_only_function<void()> fire);
  // Calls `fire` every `interval` until cancelled.
  void start_every(std::chrono::milliseconds interval, std::move_only_function<void()> fire);
  // Calls `fire` once at `monotonic_us` (g_get_monotonic_time's clock),
  // to within the main loop's millisecond.
  void start_at(gint64 monotonic_us, std::move_only_function<void()> fire);
  void cancel();
  bool active() const { return source_ != nullptr; }

 private:
  void start(std::chrono::milliseconds after, bool repeating, std::move_only_function<void()> fire);
  static gboolean on_fire(gpointer self);

  GSource* source_ = nullptr;
  bool repeating_ = false;
  std::move_only_function<void()> fire_;
};

// The one thread that runs every connection's ICE agent, DTLS session and
// SCTP association, on a GMainContext of its own. Nothing the transport owns
// is touched from another thread: other threads hand it work with post().
class NetworkThread {
 public:
  // Started on first use; it lives as long as the process.
  static NetworkThread& instance();

  GMainContext* context() const { return context_; }
  bool is_current() const { return std::this_thread::get_id() == thread_id_; }

  // Runs `work` on the network thread, after the caller's own work there.
  // Work posted from one thread runs in the order posted.
  void post(std::move_only_function<void()> work);

  // Runs `work` on the network thread before it next waits for input, after
  // the work at hand (network thread only).
  void defer(std::move_only_function<void()> work);

  // Calls `tick(elapsed milliseconds)` every 10 ms while at least one
  // holder has asked for it (SCTP's timers need a clock of their own).
  void hold_clock();
  void release_clock();
  void set_tick(void (*tick)(unsigned elapsed_ms)) { tick_ = tick; }

 private:
  NetworkThread();
  void run_posted();
  void on_clock();
  struct RoundEnd;

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::thread::id thread_id_;

  std::mutex mutex_;
  std::deque<std::move_only_function<void()>> posted_;
  bool wake_pending_ = false;

  // Network thread only.
  GSource* round_end_ = nullptr;
  std::vector<std::move_only_function<void()>> deferred_;
  int clock_holders_ = 0;
  NetworkTimer clock_;
  gint64 last_tick_us_ = 0;
  void (*tick_)(unsigned) = nullptr;
};

// Runs `work` on the network thread at once when called there, else posts it.
void run_on_network(std::move_only_function<void()> work);

}  // namespace quillbay::webrtc_detail
