// The connection's set-up, step by step, on an emulated path: two
// connections of this process in a private network namespace, their
// datagrams through tools/netpath's profile, offer, answer and candidates
// handed over in memory after one round trip of the path (as a relay
// through a server on the same path takes), a data channel opened by the
// offerer, then one binary message of 1 KiB and a short text reply.
//
//   bench_connection_setup PROFILE [RUNS]     (default 10; needs root)
//
// Printed for each step: the median, smallest and largest time since the
// offer was made, in ms and in RTTs of the path. Each run's steps are
// printed too, so that a lost packet's cost can be seen.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/runtime.hpp"
#include "support/network_path.hpp"
#include "support/private_network.hpp"
#include "webrtc/webrtc.hpp"

namespace {

using namespace quillbay;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

enum Step {
  offer_at_answerer,
  answer_at_offerer,
  answerer_ice,
  offerer_ice,
  answerer_dtls,
  offerer_dtls,
  offerer_channel_open,
  answerer_channel,
  message_at_answerer,
  reply_at_offerer,
  step_count
};

constexpr std::array<const char*, step_count> step_names = {
    "offer at the answerer",     "answer at the offerer",    "answerer's ICE connected", "offerer's ICE connected",
    "answerer's DTLS connected", "offerer's DTLS connected", "offerer's channel open",   "channel at the answerer",
    "1 KiB at the answerer",     "reply at the offerer",
};

// One run's moments, set once each, from any thread.
class Moments {
 public:
  explicit Moments(Clock::time_point start) : start_(start) {}
  void mark(Step step) {
    std::lock_guard lock(mutex_);
    if (!at_[step]) {
      at_[step] = Clock::now() - start_;
    }
    if (step == reply_at_offerer) {
      done_.set_value();
    }
  }
  std::optional<Clock::duration> at(Step step) const {
    std::lock_guard lock(mutex_);
    return at_[step];
  }
  std::future<void> done() { return done_.get_future(); }

 private:
  const Clock::time_point start_;
  mutable std::mutex mutex_;
  std::array<std::optional<Clock::duration>, step_count> at_{};
  std::promise<void> done_;
};

// What goes from one connection to the other: handed over in order after
// the relay's delay; candidates wait for the remote description.
class Relay {
 public:
  Relay(boost::asio::any_io_executor executor, Clock::duration delay, std::shared_ptr<PeerConnection> to)
      : executor_(std::move(executor)), delay_(delay), to_(std::move(to)) {}

  using Delivery = std::function<boost::asio::awaitable<void>()>;

  void send(Delivery delivery) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back({Clock::now() + delay_, std::move(delivery)});
      if (running_) {
        return;
      }
      running_ = true;
    }
    boost::asio::co_spawn(executor_, run(), boost::asio::detached);
  }

  void candidate(std::optional<IceCandidate> candidate) {
    if (!candidate) {
      return;
    }
    send([this, candidate = std::move(*candidate)]() -> boost::asio::awaitable<void> {
      if (!to_->has_remote_description()) {
        std::lock_guard lock(mutex_);
        held_.push_back(candidate);
        co_return;
      }
      co_await to_->add_ice_candidate(candidate);
    });
  }

  // The receiving connection now has its remote description.
  boost::asio::awaitable<void> remote_set() {
    std::vector<IceCandidate> held;
    {
      std::lock_guard lock(mutex_);
      held.swap(held_);
    }
    for (auto& candidate : held) {
      co_await to_->add_ice_candidate(std::move(candidate));
    }
  }

 private:
  boost::asio::awaitable<void> run() {
    boost::asio::steady_timer timer(executor_);
    for (;;) {
      std::pair<Clock::time_point, Delivery> next;
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) {
          running_ = false;
          co_return;
        }
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      timer.expires_at(next.first);
      boost::system::error_code ec;
      co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      co_await next.second();
    }
  }

  boost::asio::any_io_executor executor_;
  Clock::duration delay_;
  std::shared_ptr<PeerConnection> to_;
  std::mutex mutex_;
  std::deque<std::pair<Clock::time_point, Delivery>> queue_;
  bool running_ = false;
  std::vector<IceCandidate> held_;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

bool ice_connected(IceConnectionState state) {
  return state == IceConnectionState::connected || state == IceConnectionState::completed;
}

// One connection set up, a message and its reply; the moments, or nothing
// when the run did not finish within the limit.
std::optional<std::array<std::optional<Clock::duration>, step_count>> one_run(Runtime& runtime,
                                                                              Clock::duration relay_delay) {
  auto created_a = create_peer_connection(runtime.executor(), {});
  auto created_b = create_peer_connection(runtime.executor(), {});
  if (!created_a || !created_b) {
    std::fprintf(stderr, "could not create the connections: %s\n",
                 (created_a ? created_b.error() : created_a.error()).c_str());
    return std::nullopt;
  }
  std::shared_ptr<PeerConnection> a = *created_a;
  std::shared_ptr<PeerConnection> b = *created_b;
  auto to_a = std::make_shared<Relay>(runtime.executor(), relay_delay, a);
  auto to_b = std::make_shared<Relay>(runtime.executor(), relay_delay, b);
  auto moments = std::make_shared<Moments>(Clock::now());
  auto done = moments->done();

  a->on_local_candidate([to_b](std::optional<IceCandidate> c) -> boost::asio::awaitable<void> {
    to_b->candidate(std::move(c));
    co_return;
  });
  b->on_local_candidate([to_a](std::optional<IceCandidate> c) -> boost::asio::awaitable<void> {
    to_a->candidate(std::move(c));
    co_return;
  });
  for (auto [connection, ice, dtls] :
       {std::tuple{a, offerer_ice, offerer_dtls}, std::tuple{b, answerer_ice, answerer_dtls}}) {
    connection->on_ice_connection_state_change([moments, ice](IceConnectionState s) -> boost::asio::awaitable<void> {
      if (ice_connected(s)) moments->mark(ice);
      co_return;
    });
    connection->on_connection_state_change([moments, dtls](RtcPeerConnectionState s) -> boost::asio::awaitable<void> {
      if (s == RtcPeerConnectionState::connected) moments->mark(dtls);
      co_return;
    });
  }
  b->on_data_channel([moments](std::shared_ptr<DataChannel> channel) -> boost::asio::awaitable<void> {
    moments->mark(answerer_channel);
    std::weak_ptr<DataChannel> weak = channel;
    channel->on_message([moments, weak](DataChannelMessage) -> boost::asio::awaitable<void> {
      moments->mark(message_at_answerer);
      if (auto self = weak.lock()) {
        co_await self->send_text("acknowledged");
      }
    });
    // Held by its connection from here on.
    co_return;
  });

  std::shared_ptr<DataChannel> channel;
  auto setup = [&]() -> boost::asio::awaitable<bool> {
    auto made = co_await a->create_data_channel("quill-bay");
    if (!made) co_return false;
    channel = *made;
    std::weak_ptr<DataChannel> weak = channel;
    channel->on_open([moments, weak]() -> boost::asio::awaitable<void> {
      moments->mark(offerer_channel_open);
      if (auto self = weak.lock()) {
        std::vector<std::uint8_t> kib(1024, 0x5a);
        co_await self->send_binary(kib);
      }
    });
    channel->on_message([moments](DataChannelMessage) -> boost::asio::awaitable<void> {
      moments->mark(reply_at_offerer);
      co_return;
    });
    auto offer = co_await a->create_offer();
    if (!offer || !(co_await a->set_local_description(*offer))) co_return false;
    to_b->send([=]() -> boost::asio::awaitable<void> {
      moments->mark(offer_at_answerer);
      if (!(co_await b->set_remote_description(*offer))) co_return;
      co_await to_b->remote_set();
      auto answer = co_await b->create_answer();
      if (!answer || !(co_await b->set_local_description(*answer))) co_return;
      to_a->send([=]() -> boost::asio::awaitable<void> {
        moments->mark(answer_at_offerer);
        if (!(co_await a->set_remote_description(*answer))) co_return;
        co_await to_a->remote_set();
      });
    });
    co_return true;
  };
  const bool started = boost::asio::co_spawn(runtime.executor(), setup(), boost::asio::use_future).get();
  const bool finished = started && done.wait_for(60s) == std::future_status::ready;
  std::array<std::optional<Clock::duration>, step_count> result{};
  for (int step = 0; step < step_count; ++step) {
    result[step] = moments->at(static_cast<Step>(step));
  }
  auto close = [&]() -> boost::asio::awaitable<void> {
    co_await a->close();
    co_await b->close();
  };
  boost::asio::co_spawn(runtime.executor(), close(), boost::asio::use_future).get();
  if (!finished) {
    std::printf("unfinished; steps seen:");
    for (int step = 0; step < step_count; ++step) {
      if (result[step]) std::printf(" [%s %.0f ms]", step_names[step], ms(*result[step]));
    }
    std::printf("\n");
    return std::nullopt;
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_connection_setup PROFILE [RUNS]\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string profile = argv[1];
  const int runs = argc > 2 ? std::atoi(argv[2]) : 10;
  if (const std::string problem = quillbay::testing::enter_private_network(); !problem.empty()) {
    std::fprintf(stderr, "bench_connection_setup: %s\n", problem.c_str());
    return 1;
  }
  quillbay::testing::NetworkPath path(profile);
  if (!path.error().empty()) {
    std::fprintf(stderr, "bench_connection_setup: %s\n", path.error().c_str());
    return 1;
  }
  // "reset" answers the profile's own figures: "rtt_ms=80 loss_pct=0".
  const auto rtt_line = path.command("reset");
  double rtt_ms = 0;
  if (rtt_line) {
    if (const auto at = rtt_line->find("rtt_ms="); at != std::string::npos) {
      rtt_ms = std::atof(rtt_line->c_str() + at + 7);
    }
  }
  if (rtt_ms <= 0) {
    std::fprintf(stderr, "bench_connection_setup: the path's RTT is unknown (%s)\n",
                 rtt_line ? rtt_line->c_str() : rtt_line.error().c_str());
    return 1;
  }
  if (auto init = initialize_webrtc(); !init) {
    std::fprintf(stderr, "bench_connection_setup: %s\n", init.error().c_str());
    return 1;
  }
  Runtime runtime;
  runtime.start();
  const auto relay = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(rtt_ms));
  std::vector<std::array<double, step_count>> done_runs;
  int unfinished = 0;
  for (int run = 0; run < runs; ++run) {
    auto moments = one_run(runtime, relay);
    if (!moments) {
      ++unfinished;
      std::printf("run %d: did not finish\n", run + 1);
      continue;
    }
    std::array<double, step_count> row{};
    std::printf("run %2d:", run + 1);
    for (int step = 0; step < step_count; ++step) {
      row[step] = (*moments)[step] ? ms(*(*moments)[step]) : -1;
      std::printf(" %6.2f", row[step] / rtt_ms);
    }
    std::printf("  RTT\n");
    done_runs.push_back(row);
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(2 * rtt_ms) + 100));
  }
  std::printf("\n%s, RTT %.0f ms, %zu runs (%d unfinished); time since the offer was made:\n", profile.c_str(), rtt_ms,
              done_runs.size(), unfinished);
  std::printf("%-28s %9s %7s %7s %7s\n", "step", "median ms", "RTT", "min", "max");
  for (int step = 0; step < step_count && !done_runs.empty(); ++step) {
    std::vector<double> values;
    for (const auto& row : done_runs) {
      values.push_back(row[step]);
    }
    std::sort(values.begin(), values.end());
    const double median = values[values.size() / 2];
    std::printf("%-28s %9.1f %7.2f %7.2f %7.2f\n", step_names[step], median, median / rtt_ms, values.front() / rtt_ms,
                values.back() / rtt_ms);
  }
  runtime.stop();
  runtime.join();
  return unfinished == 0 ? 0 : 1;
}
