/*
 * Implements the probes tests attach to connections and channels, and helpers that join two
 * connections in one process. Each probe registers handlers that append events to Recorders,
 * holding the probe weakly so events after it is dropped are ignored. PeerProbe holds its local
 * candidates until remote_ready() reports that the other side has a remote description; after that
 * it passes held and later candidates to its sink. negotiate_pair runs offer and answer on the
 * runtime and calls remote_ready at the two points where that becomes true.
 */
#include "webrtc/support/peers.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "webrtc/gro_link.hpp"

namespace quillbay::testing {

std::shared_ptr<ChannelProbe> ChannelProbe::attach(std::shared_ptr<DataChannel> ch, MessageAction action) {
  auto probe = std::make_shared<ChannelProbe>();
  probe->channel = ch;
  std::weak_ptr<ChannelProbe> weak = probe;
  ch->on_open([weak]() -> boost::asio::awaitable<void> {
    if (auto self = weak.lock()) {
      self->events.add("open");
    }
    co_return;
  });
  ch->on_message([weak, action](DataChannelMessage message) -> boost::asio::awaitable<void> {
    auto self = weak.lock();
    if (!self) {
      co_return;
    }
    // handlers_running counts this probe's message handlers in progress. The compare-exchange loop
    // raises max_handlers_running to the highest count seen and retries if another handler changed
    // it in between; two overlapping messages leave it at 2.
    const int running = ++self->handlers_running;
    int seen = self->max_handlers_running.load();
    while (running > seen && !self->max_handlers_running.compare_exchange_weak(seen, running)) {
    }
    if (action) {
      co_await action(message);
    }
    // The message is recorded only after the action finishes, so a test that sees it also knows
    // the action is done.
    --self->handlers_running;
    self->messages.add(std::move(message));
  });
  ch->on_close([weak]() -> boost::asio::awaitable<void> {
    if (auto self = weak.lock()) {
      self->events.add("close");
    }
    co_return;
  });
  ch->on_error([weak](std::string error) -> boost::asio::awaitable<void> {
    if (auto self = weak.lock()) {
      self->events.add("error: " + error);
    }
    co_return;
  });
  return probe;
}

// Counts exact matches: events "open", "close", "close" give count("close") == 2.
int ChannelProbe::count(const std::string& event) const {
  int n = 0;
  for (const auto& e : events.values()) {
    n += e == event ? 1 : 0;
  }
  return n;
}

std::shared_ptr<PeerProbe> PeerProbe::attach(std::string name, std::shared_ptr<PeerConnection> pc) {
  auto probe = std::make_shared<PeerProbe>();
  probe->name = std::move(name);
  probe->connection = pc;
  std::weak_ptr<PeerProbe> weak = probe;
  pc->on_connection_state_change([weak](RtcPeerConnectionState state) -> boost::asio::awaitable<void> {
    if (auto self = weak.lock()) {
      self->states.add(state);
    }
    co_return;
  });
  pc->on_ice_connection_state_change([weak](IceConnectionState state) -> boost::asio::awaitable<void> {
    if (auto self = weak.lock()) {
      self->ice_states.add(state);
    }
    co_return;
  });
  pc->on_ice_gathering_state_change([weak](IceGatheringState state) -> boost::asio::awaitable<void> {
    if (auto self = weak.lock()) {
      self->gathering.add(state);
    }
    co_return;
  });
  // The empty candidate, which marks the end of gathering, is recorded but not forwarded.
  pc->on_local_candidate([weak](std::optional<IceCandidate> candidate) -> boost::asio::awaitable<void> {
    if (auto self = weak.lock()) {
      self->candidates.add(candidate);
      if (candidate) {
        co_await self->forward(*candidate);
      }
    }
  });
  pc->on_data_channel([weak](std::shared_ptr<DataChannel> channel) -> boost::asio::awaitable<void> {
    if (auto self = weak.lock()) {
      self->channel_open_on_arrival.add(channel->is_open());
      self->channels.add(std::move(channel));
    }
    co_return;
  });
  return probe;
}

void PeerProbe::forward_candidates_to(std::shared_ptr<PeerConnection> remote) {
  forward_candidates_to([remote](IceCandidate candidate) { return remote->add_ice_candidate(std::move(candidate)); });
}

void PeerProbe::forward_candidates_to(CandidateSink sink) {
  std::lock_guard lock(mutex_);
  sink_ = std::move(sink);
}

boost::asio::awaitable<void> PeerProbe::forward(IceCandidate candidate) {
  // The sink is copied under the lock and called outside it, so a slow sink does not block
  // remote_ready. Before remote_ready, the candidate is held instead of sent.
  CandidateSink sink;
  {
    std::lock_guard lock(mutex_);
    if (!remote_ready_) {
      held_.push_back(std::move(candidate));
      co_return;
    }
    sink = sink_;
  }
  if (sink) {
    if (auto added = co_await sink(std::move(candidate)); !added) {
      candidate_errors.add(added.error());
    }
  }
}

// Sets the flag and takes held_ in one locked step. A candidate arriving at the same time is
// therefore either in this batch or sent straight to the sink. Held candidates go out in the order
// they were gathered.
boost::asio::awaitable<void> PeerProbe::remote_ready() {
  std::vector<IceCandidate> held;
  CandidateSink sink;
  {
    std::lock_guard lock(mutex_);
    remote_ready_ = true;
    held.swap(held_);
    sink = sink_;
  }
  for (auto& candidate : held) {
    if (auto added = co_await sink(std::move(candidate)); !added) {
      candidate_errors.add(added.error());
    }
  }
}

Pair negotiate_pair(Runtime& runtime, const std::vector<IceServer>& servers, PeerConnectionTestSeams seams,
                    const std::string& label, CandidateForm form) {
  Pair pair;
  auto a = create_peer_connection(runtime.executor(), servers, seams);
  auto b = create_peer_connection(runtime.executor(), servers, seams);
  if (!a || !b) {
    throw std::runtime_error("could not create the connections: " + (a ? b.error() : a.error()));
  }
  pair.offerer = PeerProbe::attach("offerer", *a);
  pair.answerer = PeerProbe::attach("answerer", *b);
  if (form) {
    // With a form, each side's candidates are rewritten before the other side adds them, as if
    // they had passed through signaling.
    for (auto [probe, remote] : {std::pair{pair.offerer, *b}, std::pair{pair.answerer, *a}}) {
      probe->forward_candidates_to(
          [remote, form](IceCandidate candidate) { return remote->add_ice_candidate(form(std::move(candidate))); });
    }
  } else {
    pair.offerer->forward_candidates_to(*b);
    pair.answerer->forward_candidates_to(*a);
  }

  // Exceptions thrown inside this coroutine reach the caller through the future that run_on waits
  // on.
  auto steps = [&]() -> boost::asio::awaitable<void> {
    auto& offerer = *pair.offerer->connection;
    auto& answerer = *pair.answerer->connection;
    auto channel = co_await offerer.create_data_channel(label);
    if (!channel) {
      throw std::runtime_error("create_data_channel: " + channel.error());
    }
    pair.offerer_channel = *channel;
    auto offer = co_await offerer.create_offer();
    if (!offer) {
      throw std::runtime_error("create_offer: " + offer.error());
    }
    if (auto set = co_await offerer.set_local_description(*offer); !set) {
      throw std::runtime_error("set_local_description(offer): " + set.error());
    }
    if (auto set = co_await answerer.set_remote_description(*offer); !set) {
      throw std::runtime_error("set_remote_description(offer): " + set.error());
    }
    // The answerer now has the offer as its remote description, so the offerer's held candidates
    // can be added to it.
    co_await pair.offerer->remote_ready();
    auto answer = co_await answerer.create_answer();
    if (!answer) {
      throw std::runtime_error("create_answer: " + answer.error());
    }
    if (auto set = co_await answerer.set_local_description(*answer); !set) {
      throw std::runtime_error("set_local_description(answer): " + set.error());
    }
    if (auto set = co_await offerer.set_remote_description(*answer); !set) {
      throw std::runtime_error("set_remote_description(answer): " + set.error());
    }
    // The offerer now has the answer, so the answerer's candidates can go through as well.
    co_await pair.answerer->remote_ready();
  };
  run_on(runtime, steps());
  return pair;
}

void close_pair(Runtime& runtime, Pair& pair) {
  for (PeerProbe* probe : {pair.offerer.get(), pair.answerer.get()}) {
    if (probe == nullptr) {
      continue;
    }
    const auto start = std::chrono::steady_clock::now();
    // Each close is bounded by network_wait. If it runs out, run_on throws rather than letting the
    // expectation below report it.
    auto closed = run_on(runtime, probe->connection->close(), network_wait);
    EXPECT_TRUE(closed.has_value()) << probe->name << ": " << closed.error();
    EXPECT_LT(std::chrono::steady_clock::now() - start, network_wait) << probe->name << " took long to close";
  }
}

std::size_t resident_bytes() {
  // VmRSS is given in kB: "VmRSS:  2048 kB" gives 2048 × 1024 = 2097152 bytes. The result is 0 if
  // no such line is found.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) {
      std::istringstream fields(line.substr(6));
      std::size_t kib = 0;
      fields >> kib;
      return kib * 1024;
    }
  }
  return 0;
}

bool closed_ports_noticed() { return gro_override_linked; }

// 6 s when a closed port is noticed within seconds. Otherwise 35 s, which leaves a margin over the
// 30 s consent window.
std::chrono::seconds vanished_peer_limit() { return closed_ports_noticed() ? 6s : 35s; }

}  // namespace quillbay::testing
