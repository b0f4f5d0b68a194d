/*
 * Sets up two simulated devices in one process and passes signaling frames between them under test
 * control. Each TestDevice owns a PeerConnectionManager that writes into a temporary receive
 * folder, an event bus watched by a recorder, and an unbounded queue; connect_to and the manager's
 * candidate sink push into that queue. FakeRelay runs one pump per direction: it drains a device's
 * queue, asks the shared policy for a delay, then spawns a deliver task that logs the frame and
 * hands it to the other device's offer, answer or candidate relay task. The policy and the
 * delivery log live in a mutex-guarded State shared by pointer, so deliver tasks still running
 * after the relay is gone keep it alive. The relay holds references to both devices and signals
 * them when it is destroyed, so it must be destroyed before either device.
 */
#pragma once

// Devices with their own peer-connection manager, event log and signaling
// queue, and a relay that hands each device's outgoing frames to the other
// device through the signaling relay tasks, with delays or drops on demand.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "events/bus.hpp"
#include "peer_connection/manager.hpp"
#include "runtime/unbounded_queue.hpp"
#include "settings/store.hpp"
#include "signaling/outbound.hpp"
#include "signaling/relay.hpp"
#include "support/event_recorder.hpp"
#include "support/eventually.hpp"
#include "support/file_contents.hpp"
#include "support/temp_dir.hpp"

namespace quillbay::testing {

using namespace std::chrono_literals;

// Runs `task` on `executor` and waits for its result.
template <class T>
T run_on(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> task,
         std::chrono::steady_clock::duration timeout = 30s) {
  // Through use_future, an exception thrown by the task is rethrown by get(); after a timeout
  // nothing cancels the task, so it keeps running on the executor.
  auto future = boost::asio::co_spawn(executor, std::move(task), boost::asio::use_future);
  if (future.wait_for(timeout) != std::future_status::ready) {
    throw std::runtime_error("the task did not finish in time");
  }
  return future.get();
}

inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  // The timer is bound to the calling coroutine's own executor, so the wait resumes there.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// One device: its manager, its receive folder, its events and the outbound
// queue of its signaling session.
struct TestDevice {
  TestDevice(std::string device_id, PeerConnectionManagerOptions options)
      : id(std::move(device_id)), bus(create_event_bus()), recorder(bus) {
    // The folder is created before the manager is given its receive cell, so it exists before any
    // file can arrive.
    std::filesystem::create_directories(receive_folder());
    auto queue = make_unbounded_queue<OutgoingSignalingMessage>();
    outbound = std::move(queue.first);
    // The receiving end is shared so that the relay's pump can keep it alive from inside its
    // coroutine.
    inbound = std::make_shared<OutboundReceiver>(std::move(queue.second));
    manager = std::make_shared<PeerConnectionManager>(bus, std::make_shared<ReceiveDirectoryCell>(receive_folder()),
                                                      nullptr, IceServerProvider{}, std::move(options));
  }

  std::filesystem::path receive_folder() const { return folder.path() / "received"; }
  std::filesystem::path outgoing_folder() const { return folder.path() / "outgoing"; }

  // What the connect command does: a sink over the current queue, then the
  // offer queued for the peer.
  boost::asio::awaitable<Result<std::string>> connect_to(std::string peer) {
    auto offer = co_await manager->connect(peer, make_candidate_sink(outbound));
    // An offer is queued only on success; a failed connect is returned with nothing queued for the
    // peer.
    if (offer) {
      outbound.send(OutgoingSignalingMessage::offer(peer, *offer));
    }
    co_return offer;
  }

  // The session table is read inside a coroutine, so tests query it through run_on on the
  // runtime's executor.
  boost::asio::awaitable<bool> has_session(std::string peer) { co_return manager->sessions()->contains(peer); }

  boost::asio::awaitable<std::size_t> pending_count(std::string peer) {
    co_return manager->pending_candidates()->count(peer);
  }

  std::string id;
  TempDir folder;
  EventBus bus;
  EventRecorder recorder;
  OutboundSender outbound;
  std::shared_ptr<OutboundReceiver> inbound;
  std::shared_ptr<PeerConnectionManager> manager;
};

// Moves each device's outgoing frames to the other device through the relay
// tasks, each frame in a task of its own as the signaling session does.
class FakeRelay {
 public:
  struct Delivery {
    std::string from;
    std::string type;
  };
  // How long to hold a frame before delivering it; nullopt drops it.
  using Policy = std::function<std::optional<std::chrono::milliseconds>(const std::string& from,
                                                                        const OutgoingSignalingMessage& message)>;

  FakeRelay(boost::asio::any_io_executor executor, TestDevice& a, TestDevice& b)
      : executor_(std::move(executor)), state_(std::make_shared<State>()), a_(a), b_(b) {
    start(a, b, a_done_);
    start(b, a, b_done_);
  }

  // Stops both pumps, each woken by one last frame that it does not deliver.
  ~FakeRelay() {
    // The flag must be set before the empty sentinel offers; each pump then wakes, sees stopping
    // and exits without delivering them. Waiting on both promises keeps those promises alive until
    // the pumps have set them.
    state_->stopping.store(true);
    a_.outbound.send(OutgoingSignalingMessage::offer("", ""));
    b_.outbound.send(OutgoingSignalingMessage::offer("", ""));
    a_done_.get_future().wait();
    b_done_.get_future().wait();
  }

  void set_policy(Policy policy) {
    std::lock_guard lock(state_->mutex);
    state_->policy = std::move(policy);
  }

  // Frames handed to their recipient so far, in delivery order.
  std::vector<Delivery> deliveries() const {
    std::lock_guard lock(state_->mutex);
    return state_->delivered;
  }

  // Scans a copy of the log taken under the lock, so no lock is held while counting.
  std::size_t count(const std::string& from, const std::string& type) const {
    std::size_t n = 0;
    for (const auto& d : deliveries()) {
      n += d.from == from && d.type == type ? 1 : 0;
    }
    return n;
  }

 private:
  struct State {
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    Policy policy;
    std::vector<Delivery> delivered;
  };

  static boost::asio::awaitable<void> deliver(std::shared_ptr<State> state, std::string from,
                                              OutgoingSignalingMessage message, OutboundSender recipient_outbound,
                                              std::shared_ptr<PeerConnectionManager> recipient,
                                              std::chrono::milliseconds delay) {
    // A zero delay skips the timer, but delivery still runs as its own spawned task.
    if (delay > 0ms) {
      co_await sleep_for(delay);
    }
    {
      std::lock_guard lock(state->mutex);
      // The frame is logged before dispatch, so the log shows the order frames were handed over,
      // not when processing finished.
      state->delivered.push_back({from, std::string(message.type())});
    }
    // Only offer, answer and candidate frames are dispatched; any other kind is logged but goes
    // nowhere.
    if (auto* offer = std::get_if<OutgoingSignalingMessage::Offer>(&message.value)) {
      co_await run_offer_task(from, offer->sdp, recipient_outbound, recipient);
    } else if (auto* answer = std::get_if<OutgoingSignalingMessage::Answer>(&message.value)) {
      co_await run_answer_task(from, answer->sdp, recipient);
    } else if (auto* candidate = std::get_if<OutgoingSignalingMessage::Candidate>(&message.value)) {
      co_await run_candidate_task(from, candidate->payload, recipient);
    }
  }

  void start(TestDevice& from, TestDevice& to, std::promise<void>& done) {
    boost::asio::co_spawn(
        executor_,
        [state = state_, inbound = from.inbound, from_id = from.id, to_outbound = to.outbound, to_manager = to.manager,
         &done]() -> boost::asio::awaitable<void> {
          for (;;) {
            auto next = co_await inbound->receive();
            // The loop ends when the queue yields nothing or when stopping is set, including for
            // the frame that woke it.
            if (!next || state->stopping.load()) {
              break;
            }
            // With no policy set, every frame is delivered at once; a policy that returns nullopt
            // drops the frame, and it never enters the log.
            std::optional<std::chrono::milliseconds> delay = 0ms;
            {
              std::lock_guard lock(state->mutex);
              if (state->policy) {
                // The policy runs while the mutex is held, so it must not call set_policy or
                // deliveries, or it will deadlock.
                delay = state->policy(from_id, *next);
              }
            }
            if (delay) {
              // Each frame gets its own task, so a held frame does not block later ones. With
              // offers held 400ms and candidates at 0ms, A's candidates reach B before A's offer.
              boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                                    deliver(state, from_id, std::move(*next), to_outbound, to_manager, *delay),
                                    boost::asio::detached);
            }
          }
          // Lets the destructor's wait return once this pump has exited.
          done.set_value();
        },
        boost::asio::detached);
  }

  boost::asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
  TestDevice& a_;
  TestDevice& b_;
  std::promise<void> a_done_;
  std::promise<void> b_done_;
};

inline void write_file(const std::filesystem::path& path, const std::string& data) {
  std::filesystem::create_directories(path.parent_path());
  // Creates any missing parent folders, then truncates and overwrites an existing file.
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file gives an empty string, because the unopened stream reads as empty.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Names in `folder`, sorted.
inline std::vector<std::string> folder_entries(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code overload makes a missing folder yield an empty list instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    out.push_back(entry.path().filename().string());
  }
  std::ranges::sort(out);
  return out;
}

}  // namespace quillbay::testing
