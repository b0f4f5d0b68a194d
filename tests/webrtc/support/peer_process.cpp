#include "webrtc/support/peer_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>

#include "webrtc/support/line_signaling.hpp"

extern char** environ;

namespace quillbay::testing {
namespace {

constexpr const char* child_flag = "--webrtc-echo-peer";

// The child: answers one offer read from stdin and echoes every message.
int run_echo_peer() {
  Runtime runtime(2);
  runtime.start();
  std::mutex out_mutex;
  // Through stdio: the log lines go to the same standard output.
  auto write = [&](const std::string& line) {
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
  while (std::getline(std::cin, line)) {
    auto parsed = parse_signaling_line(line);
    if (parsed.kind == "offer") {
      auto answer = run_on(runtime, answer_offer(connection, std::move(parsed.sdp)));
      if (!answer) {
        std::fprintf(stderr, "echo peer: %s\n", answer.error().c_str());
        return 1;
      }
      write(description_line("answer", *answer));
      run_on(runtime, probe->remote_ready());
      remote.remote_set(runtime, connection);
    } else if (parsed.kind == "cand") {
      remote.add(std::move(parsed.candidate));
    }
  }
  run_on(runtime, connection->close());
  return 0;
}

}  // namespace

std::optional<int> run_child_mode(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], child_flag) == 0) {
    return run_echo_peer();
  }
  return std::nullopt;
}

EchoPeerProcess::EchoPeerProcess() {
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2 failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string self = "/proc/self/exe";
  char* child_argv[] = {self.data(), const_cast<char*>(child_flag), nullptr};
  const int spawned = posix_spawn(&pid_, self.c_str(), &actions, nullptr, child_argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  to_child_ = in[1];
  from_child_ = out[0];
  if (spawned != 0) {
    throw std::runtime_error("could not start the echo peer");
  }
  reader_ = std::thread([this] { read_lines(); });
}

EchoPeerProcess::~EchoPeerProcess() {
  if (to_child_ >= 0) {
    close(to_child_);  // the child ends when its input does
    to_child_ = -1;
  }
  if (pid_ > 0) {
    for (int i = 0; i < 50; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
  }
  kill();
  if (reader_.joinable()) {
    reader_.join();
  }
  close(from_child_);
}

void EchoPeerProcess::kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

void EchoPeerProcess::stop() {
  if (pid_ > 0 && ::kill(pid_, SIGSTOP) == 0) {
    int status = 0;
    waitpid(pid_, &status, WUNTRACED);
  }
}

void EchoPeerProcess::resume() {
  if (pid_ > 0 && ::kill(pid_, SIGCONT) == 0) {
    int status = 0;
    waitpid(pid_, &status, WCONTINUED);
  }
}

void EchoPeerProcess::write_line(const std::string& line) {
  std::lock_guard lock(write_mutex_);
  if (to_child_ < 0) {
    return;
  }
  testing::write_line(to_child_, line);
}

void EchoPeerProcess::read_lines() {
  std::string buffer;
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(from_child_, chunk, sizeof chunk);
    if (n <= 0) {
      return;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
    for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
      auto parsed = parse_signaling_line(buffer.substr(0, end));
      buffer.erase(0, end + 1);
      if (parsed.kind == "answer") {
        answers_.add(std::move(parsed.sdp));
      } else if (parsed.kind == "cand") {
        child_candidates.add(parsed.candidate);
        remote_candidates_.add(std::move(parsed.candidate));
      }
    }
  }
}

void EchoPeerProcess::connect(Runtime& runtime) {
  auto created = create_peer_connection(runtime.executor(), {});
  if (!created) {
    throw std::runtime_error(created.error());
  }
  offerer = PeerProbe::attach("offerer", *created);
  offerer->forward_candidates_to([this](IceCandidate candidate) -> boost::asio::awaitable<VoidResult> {
    write_line(candidate_line(candidate));
    co_return VoidResult{};
  });
  auto connection = offerer->connection;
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
  write_line(description_line("offer", *offer));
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
  remote_candidates_.remote_set(runtime, connection);
}

}  // namespace quillbay::testing
