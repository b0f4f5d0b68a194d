#include "webrtc/thread/network_thread.hpp"

#include <malloc.h>

#include <algorithm>
#include <cassert>
#include <future>

namespace quillbay::webrtc_detail {

NetworkThread& NetworkThread::instance() {
  // Never destroyed: connections may still be tearing down at exit.
  static NetworkThread* thread = new NetworkThread();
  return *thread;
}

NetworkThread::NetworkThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
  // Channel messages are allocated on one thread and freed on another. With
  // glibc's default trim threshold (128 KiB) every lull hands the heap's top
  // back to the kernel and the next burst faults it in again, thousands of
  // times per GiB; a high threshold keeps what the busiest moment needed.
  // Setting it ends glibc's own sliding of the mmap threshold, so that is
  // set too, where the sliding would have taken it for our buffers.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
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

// Ready whenever work is deferred; runs before the loop next polls, ahead
// of everything at default priority.
struct NetworkThread::RoundEnd {
  GSource source;
  NetworkThread* thread;

  static gboolean prepare(GSource* source, gint* timeout) {
    *timeout = -1;
    return !reinterpret_cast<RoundEnd*>(source)->thread->deferred_.empty();
  }
  static gboolean check(GSource* source) { return !reinterpret_cast<RoundEnd*>(source)->thread->deferred_.empty(); }
  static gboolean dispatch(GSource* source, GSourceFunc, gpointer) {
    auto* thread = reinterpret_cast<RoundEnd*>(source)->thread;
    auto work = std::move(thread->deferred_);
    thread->deferred_.clear();
    for (auto& item : work) {
      item();
    }
    return G_SOURCE_CONTINUE;
  }
};

void NetworkThread::defer(std::move_only_function<void()> work) {
  if (round_end_ == nullptr) {
    static GSourceFuncs funcs = {&RoundEnd::prepare, &RoundEnd::check, &RoundEnd::dispatch, nullptr, nullptr, nullptr};
    round_end_ = g_source_new(&funcs, sizeof(RoundEnd));
    reinterpret_cast<RoundEnd*>(round_end_)->thread = this;
    g_source_set_priority(round_end_, G_PRIORITY_HIGH);
    g_source_attach(round_end_, context_);
  }
  deferred_.push_back(std::move(work));
}

void NetworkThread::run_posted() {
  std::deque<std::move_only_function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(posted_);
    wake_pending_ = false;
  }
  for (auto& work : batch) {
    work();
  }
}

void NetworkThread::hold_clock() {
  if (clock_holders_++ > 0) {
    return;
  }
  last_tick_us_ = g_get_monotonic_time();
  clock_.start_every(std::chrono::milliseconds(10), [this] { on_clock(); });
}

void NetworkThread::release_clock() {
  if (clock_holders_ == 0 || --clock_holders_ > 0) {
    return;
  }
  clock_.cancel();
}

void NetworkThread::on_clock() {
  const gint64 now = g_get_monotonic_time();
  const auto elapsed = static_cast<unsigned>((now - last_tick_us_) / 1000);
  if (elapsed > 0 && tick_ != nullptr) {
    last_tick_us_ += static_cast<gint64>(elapsed) * 1000;
    tick_(elapsed);
  }
}

void run_on_network(std::move_only_function<void()> work) {
  auto& network = NetworkThread::instance();
  if (network.is_current()) {
    work();
  } else {
    network.post(std::move(work));
  }
}

NetworkTimer::~NetworkTimer() {
  assert(source_ == nullptr || NetworkThread::instance().is_current());
  cancel();
}

void NetworkTimer::start_once(std::chrono::milliseconds delay, std::move_only_function<void()> fire) {
  start(delay, false, std::move(fire));
}

void NetworkTimer::start_every(std::chrono::milliseconds interval, std::move_only_function<void()> fire) {
  start(interval, true, std::move(fire));
}

void NetworkTimer::start(std::chrono::milliseconds after, bool repeating, std::move_only_function<void()> fire) {
  assert(NetworkThread::instance().is_current());
  cancel();
  repeating_ = repeating;
  fire_ = std::move(fire);
  source_ = g_timeout_source_new(static_cast<guint>(std::max<std::chrono::milliseconds::rep>(after.count(), 0)));
  g_source_set_callback(source_, on_fire, this, nullptr);
  g_source_attach(source_, NetworkThread::instance().context());
}

void NetworkTimer::start_at(gint64 monotonic_us, std::move_only_function<void()> fire) {
  assert(NetworkThread::instance().is_current());
  cancel();
  repeating_ = false;
  fire_ = std::move(fire);
  // A source with only a ready time: GLib dispatches it once that has come.
  static GSourceFuncs funcs = {
      nullptr, nullptr, [](GSource*, GSourceFunc callback, gpointer data) -> gboolean { return callback(data); },
      nullptr, nullptr, nullptr};
  source_ = g_source_new(&funcs, sizeof(GSource));
  g_source_set_ready_time(source_, monotonic_us);
  g_source_set_callback(source_, on_fire, this, nullptr);
  g_source_attach(source_, NetworkThread::instance().context());
}

void NetworkTimer::cancel() {
  // The callback stays: a repeating one may be running now.
  if (source_ != nullptr) {
    g_source_destroy(source_);
    g_source_unref(source_);
    source_ = nullptr;
  }
}

gboolean NetworkTimer::on_fire(gpointer data) {
  auto& self = *static_cast<NetworkTimer*>(data);
  if (self.repeating_) {
    self.fire_();
    return G_SOURCE_CONTINUE;
  }
  // Done before the call, which may start the timer again.
  auto fire = std::move(self.fire_);
  self.cancel();
  fire();
  return G_SOURCE_REMOVE;
}

}  // namespace quillbay::webrtc_detail
