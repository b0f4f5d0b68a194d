/*
 * Runs one detached thread that drives its own GLib main context and loop. Other threads hand it
 * closures through post, which batches them under a mutex behind one idle source, or through
 * defer, which gives each closure its own higher-priority idle source. run_on_network runs work
 * inline when already on that thread. A 10 ms timer, counted by hold_clock and release_clock,
 * feeds tick_ whole elapsed milliseconds.
 */
#include "platform/webrtc/network_thread.hpp"

#include <future>

namespace quillbay::webrtc_detail {

NetworkThread& NetworkThread::instance() {
  // Never destroyed: connections may still be tearing down at exit.
  static NetworkThread* thread = new NetworkThread();
  return *thread;
}

// The constructor blocks on the future until the thread has pushed its context, so thread_id_ is
// set before instance() returns.
NetworkThread::NetworkThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
  std::promise<std::thread::id> started;
  auto id = started.get_future();
  thread_ = std::thread([this, &started] {
    pthread_setname_np(pthread_self(), "qb-network");
    // Asynchronous GIO calls made here (name lookups, the agent's close)
    // complete on this context.
    g_main_context_push_thread_default(context_);
    started.set_value(std::this_thread::get_id());
    g_main_loop_run(loop_);
  });
  thread_id_ = id.get();
  thread_.detach();
}

void NetworkThread::post(std::move_only_function<void()> work) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(work));
    // Only the first post since the last drain attaches a source; e.g. three posts before the
    // thread wakes give one source and one run_posted calling all three in order.
    wake = !wake_pending_;
    wake_pending_ = true;
  }
  if (wake) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer self) -> gboolean {
          static_cast<NetworkThread*>(self)->run_posted();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(source, context_);
    g_source_unref(source);
  }
}

void NetworkThread::defer(std::move_only_function<void()> work) {
  GSource* source = g_idle_source_new();
  // High priority lets deferred work run ahead of posted batches, which use default priority.
  g_source_set_priority(source, G_PRIORITY_HIGH);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::move_only_function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::move_only_function<void()>(std::move(work)),
      [](gpointer data) { delete static_cast<std::move_only_function<void()>*>(data); });
  g_source_attach(source, context_);
  g_source_unref(source);
}

void NetworkThread::run_posted() {
  std::deque<std::move_only_function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    // The batch runs outside the lock, so work may post again; that lands in a fresh batch with a
    // new wakeup.
    batch.swap(posted_);
    wake_pending_ = false;
  }
  for (auto& work : batch) {
    work();
  }
}

void NetworkThread::hold_clock() {
  // Only the first holder creates the timer, and release_clock ignores releases at zero.
  if (clock_holders_++ > 0) {
    return;
  }
  last_tick_us_ = g_get_monotonic_time();
  clock_ = g_timeout_source_new(10);
  g_source_set_callback(clock_, on_clock, this, nullptr);
  g_source_attach(clock_, context_);
}

void NetworkThread::release_clock() {
  if (clock_holders_ == 0 || --clock_holders_ > 0) {
    return;
  }
  g_source_destroy(clock_);
  g_source_unref(clock_);
  clock_ = nullptr;
}

gboolean NetworkThread::on_clock(gpointer data) {
  auto* self = static_cast<NetworkThread*>(data);
  const gint64 now = g_get_monotonic_time();
  const auto elapsed = static_cast<unsigned>((now - self->last_tick_us_) / 1000);
  if (elapsed > 0 && self->tick_ != nullptr) {
    // Only whole milliseconds are consumed: 10,600 µs gives a tick of 10, and 600 µs carry over.
    self->last_tick_us_ += static_cast<gint64>(elapsed) * 1000;
    self->tick_(elapsed);
  }
  return G_SOURCE_CONTINUE;
}

void run_on_network(std::move_only_function<void()> work) {
  auto& network = NetworkThread::instance();
  if (network.is_current()) {
    work();
  } else {
    network.post(std::move(work));
  }
}

}  // namespace quillbay::webrtc_detail
