#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "channel/data_channel.hpp"
#include "runtime/runtime.hpp"
#include "webrtc/webrtc.hpp"

#include "support/eventually.hpp"

namespace quillbay::testing {

using namespace std::chrono_literals;

// Runs `work` on the runtime and waits for its result; throws after `timeout`.
template <class T>
T run_on(Runtime& runtime, boost::asio::awaitable<T> work, std::chrono::milliseconds timeout = 30s) {
  auto future = boost::asio::co_spawn(runtime.executor(), std::move(work), boost::asio::use_future);
  if (future.wait_for(timeout) != std::future_status::ready) {
    throw std::runtime_error("timed out waiting for the runtime");
  }
  return future.get();
}

// Values appended by handlers, and waiting for them.
template <class T>
class Recorder {
 public:
  void add(T value) {
    {
      std::lock_guard lock(mutex_);
      values_.push_back(std::move(value));
    }
    changed_.notify_all();
  }
  std::vector<T> values() const {
    std::lock_guard lock(mutex_);
    return values_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return values_.size();
  }
  // Waits until pred(values) holds.
  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pred(values_); });
  }
  bool wait_for_count(std::size_t count, std::chrono::milliseconds timeout) const {
    return wait([&](const std::vector<T>& v) { return v.size() >= count; }, timeout);
  }
  bool wait_for_value(const T& value, std::chrono::milliseconds timeout) const {
    return wait([&](const std::vector<T>& v) { return std::find(v.begin(), v.end(), value) != v.end(); }, timeout);
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<T> values_;
};

// Installs handlers on a data channel and records what it reports. An extra
// message action (for instance a slow one) runs inside the message handler.
//
// Handlers hold the probe weakly: events after the probe is gone are ignored.
class ChannelProbe : public std::enable_shared_from_this<ChannelProbe> {
 public:
  using MessageAction = std::function<boost::asio::awaitable<void>(const DataChannelMessage&)>;

  static std::shared_ptr<ChannelProbe> attach(std::shared_ptr<DataChannel> channel, MessageAction action = {});

  std::shared_ptr<DataChannel> channel;
  Recorder<std::string> events;  // "open", "close", "error: ..."
  Recorder<DataChannelMessage> messages;
  std::atomic<int> handlers_running{0};
  std::atomic<int> max_handlers_running{0};

  bool wait_open(std::chrono::milliseconds timeout = network_wait) const {
    return events.wait_for_value("open", timeout);
  }
  bool wait_closed(std::chrono::milliseconds timeout = network_wait) const {
    return events.wait_for_value("close", timeout);
  }
  int count(const std::string& event) const;
};

// Records a connection's events and hands its local candidates to another
// connection, holding them until that one has a remote description.
// Handlers hold the probe weakly, as above.
class PeerProbe : public std::enable_shared_from_this<PeerProbe> {
 public:
  static std::shared_ptr<PeerProbe> attach(std::string name, std::shared_ptr<PeerConnection> connection);

  using CandidateSink = std::function<boost::asio::awaitable<VoidResult>(IceCandidate)>;

  // Where local candidates go; call before any description is set.
  void forward_candidates_to(std::shared_ptr<PeerConnection> remote);
  void forward_candidates_to(CandidateSink sink);
  // The remote now has a remote description: hand it what was held back.
  boost::asio::awaitable<void> remote_ready();

  std::string name;
  std::shared_ptr<PeerConnection> connection;
  Recorder<RtcPeerConnectionState> states;
  Recorder<IceGatheringState> gathering;
  Recorder<IceConnectionState> ice_states;
  Recorder<std::optional<IceCandidate>> candidates;
  Recorder<std::shared_ptr<DataChannel>> channels;  // opened by the peer
  Recorder<bool> channel_open_on_arrival;
  Recorder<std::string> candidate_errors;

 private:
  boost::asio::awaitable<void> forward(IceCandidate candidate);

  std::mutex mutex_;
  CandidateSink sink_;
  bool remote_ready_ = false;
  std::vector<IceCandidate> held_;
};

// Two connections in this process joined directly: offer, answer and
// candidates handed across in memory, one data channel opened.
struct Pair {
  std::shared_ptr<PeerProbe> offerer;
  std::shared_ptr<PeerProbe> answerer;
  std::shared_ptr<DataChannel> offerer_channel;
  std::shared_ptr<DataChannel> answerer_channel;
};

// How a candidate looks after the signaling between the peers; as given
// when empty.
using CandidateForm = std::function<IceCandidate(IceCandidate)>;

// Negotiates the pair; the channels are not waited for.
Pair negotiate_pair(Runtime& runtime, const std::vector<IceServer>& servers = {}, PeerConnectionTestSeams seams = {},
                    const std::string& label = "quill-bay", CandidateForm form = {});

// Closes both connections (and fails the test if a close does not end in time).
void close_pair(Runtime& runtime, Pair& pair);

// Resident set size of this process, in bytes.
std::size_t resident_bytes();

// Whether this program's connections read their direct socket through the
// GRO receiver, as the build says (not so where the linker keeps libnice's
// reads to GLib):
// only then is a peer whose port closed noticed in seconds; otherwise the
// consent window alone gives it up, after 30 s.
bool closed_ports_noticed();
// How soon a peer whose process ended is given up, by the rules above.
std::chrono::seconds vanished_peer_limit();

}  // namespace quillbay::testing
