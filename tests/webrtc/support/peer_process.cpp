/*
 * Runs an echoing WebRTC answerer in a child copy of the test program and drives it from the
 * parent as the offerer. The child, selected by a command-line flag, reads signaling lines on
 * stdin. It prints its answer and candidates on stdout and sends each data channel message back
 * where it came from. In the parent, each line from the child goes to take_line, which records
 * answers and candidates. connect() builds the offer, writes it to the child, sets the returned
 * answer and then lets the held candidates through.
 */
#include "webrtc/support/peer_process.hpp"

#include <cstdio>
#include <iostream>

#include "support/private_network.hpp"
#include "webrtc/support/line_signaling.hpp"

namespace quillbay::testing {
namespace {

constexpr const char* child_flag = "--webrtc-echo-peer";

// The child: answers one offer read from stdin and echoes every message.
int run_echo_peer(int, char**) {
  Runtime runtime(2);
  runtime.start();
  std::mutex out_mutex;
  // Through stdio: the log lines go to the same standard output.
  auto write = [&](const std::string& line) {
    // The lock keeps a candidate line written from a runtime thread from interleaving with the
    // answer line written by the main loop.
    std::lock_guard lock(out_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  };
  auto created = create_peer_connection(runtime.executor(), {});
  if (!created) {
    std::fprintf(stderr, "echo peer: %s\n", created.error().c_str());
    return 1;
  }
  auto connection = *created;
  auto probe = PeerProbe::attach("echo", connection);
  probe->forward_candidates_to([&](IceCandidate candidate) -> boost::asio::awaitable<VoidResult> {
    write(candidate_line(candidate));
    co_return VoidResult{};
  });
  std::vector<std::shared_ptr<DataChannel>> channels;  // kept for the process's life
  std::mutex channels_mutex;
  connection->on_data_channel([&](std::shared_ptr<DataChannel> channel) -> boost::asio::awaitable<void> {
    {
      std::lock_guard lock(channels_mutex);
      channels.push_back(channel);
    }
    // The message handler captures the channel weakly, so the channel's own handler holds no
    // strong reference back to it; the channels vector keeps it alive.
    std::weak_ptr<DataChannel> weak = channel;
    channel->on_message([weak](DataChannelMessage message) -> boost::asio::awaitable<void> {
      auto self = weak.lock();
      if (!self) {
        co_return;
      }
      if (message.is_string) {
        co_await self->send_text(std::string(message.data.begin(), message.data.end()));
      } else {
        co_await self->send_binary(message.data);
      }
    });
    co_return;
  });

  RemoteCandidates remote;
  std::string line;
  // Reads until stdin ends, which is how the parent's destructor finishes the child. After that
  // the connection is closed and the child exits with 0.
  while (std::getline(std::cin, line)) {
    auto parsed = parse_signaling_line(line);
    if (parsed.kind == "offer") {
      auto answer = run_on(runtime, answer_offer(connection, std::move(parsed.sdp)));
      if (!answer) {
        std::fprintf(stderr, "echo peer: %s\n", answer.error().c_str());
        return 1;
      }
      write(description_line("answer", *answer));
      // The answer is now the local description and the offer the remote one. remote_ready lets
      // the probe's held local candidates out to stdout, and remote_set lets the parent's
      // candidates into the connection, in arrival order.
      run_on(runtime, probe->remote_ready());
      remote.remote_set(runtime, connection);
    } else if (parsed.kind == "cand") {
      remote.add(std::move(parsed.candidate));
    }
  }
  run_on(runtime, connection->close());
  return 0;
}

const bool registered = register_child_mode(child_flag, run_echo_peer);

}  // namespace

// Starts the child with the flag that selects run_echo_peer, and passes each of its output lines
// to take_line.
EchoPeerProcess::EchoPeerProcess() : child_({child_flag}, 1, [this](const std::string& line) { take_line(line); }) {}

// The child ends when its input does.
EchoPeerProcess::~EchoPeerProcess() { child_.finish(5s); }

void EchoPeerProcess::kill() { child_.kill(); }
void EchoPeerProcess::stop() { child_.stop(); }
void EchoPeerProcess::resume() { child_.resume(); }

void EchoPeerProcess::take_line(const std::string& line) {
  auto parsed = parse_signaling_line(line);
  if (parsed.kind == "answer") {
    answers_.add(std::move(parsed.sdp));
  } else if (parsed.kind == "cand") {
    // Each candidate is recorded for the test and also held until connect() has set the child's
    // answer as the remote description.
    child_candidates.add(parsed.candidate);
    remote_candidates_.add(std::move(parsed.candidate));
  }
}

void EchoPeerProcess::connect(Runtime& runtime) {
  auto created = create_peer_connection(runtime.executor(), {});
  if (!created) {
    throw std::runtime_error(created.error());
  }
  offerer = PeerProbe::attach("offerer", *created);
  offerer->forward_candidates_to([this](IceCandidate candidate) -> boost::asio::awaitable<VoidResult> {
    child_.write_line(candidate_line(candidate));
    co_return VoidResult{};
  });
  auto connection = offerer->connection;
  // The data channel is created before the offer so that the offer describes it.
  auto offer = run_on(runtime, [&]() -> boost::asio::awaitable<Result<SessionDescription>> {
    auto channel = co_await connection->create_data_channel("quill-bay");
    if (!channel) {
      co_return failure(channel.error());
    }
    offerer_channel = *channel;
    co_return co_await make_offer(connection);
  }());
  if (!offer) {
    throw std::runtime_error(offer.error());
  }
  child_.write_line(description_line("offer", *offer));
  // The child now has the offer, so the offerer's held candidates may go to it.
  run_on(runtime, offerer->remote_ready());
  if (!answers_.wait_for_count(1, network_wait)) {
    throw std::runtime_error("the echo peer sent no answer");
  }
  auto answer = parse_session_description(SdpType::answer, answers_.values().front());
  if (!answer) {
    throw std::runtime_error(answer.error());
  }
  if (auto set = run_on(runtime, connection->set_remote_description(*answer)); !set) {
    throw std::runtime_error(set.error());
  }
  // With the answer set, the candidates the child sent earlier are added in arrival order.
  remote_candidates_.remote_set(runtime, connection);
}

}  // namespace quillbay::testing
