// WebRTC data-channel throughput between two processes over loopback.
//
//   bench_webrtc_channel [MiB]      (default 1024)
//
// The sending process starts a copy of itself as the receiver; offer, answer
// and candidates go through the receiver's standard input and output. Both
// run in a private network namespace whose only address is 127.0.0.1 (root
// is needed). Data goes in 16 KiB binary messages; the receiver checks
// order and SHA-256. Printed: MB/s, CPU seconds and peak RSS per side, the
// busiest threads of each side, syscall and context-switch counts, and a
// baseline: SHA-256 of the same data in memory.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "peer_connection/sha256_stream.hpp"
#include "runtime/runtime.hpp"
#include "support/private_network.hpp"
#include "webrtc/support/line_signaling.hpp"
#include "webrtc/webrtc.hpp"

extern char** environ;

namespace {

using namespace quillbay;
using namespace std::chrono_literals;
using testing::candidate_line;
using testing::description_line;
using testing::parse_signaling_line;
using testing::RemoteCandidates;

constexpr std::size_t message_size = 16 * 1024;

template <class T>
T run_on(Runtime& runtime, boost::asio::awaitable<T> work) {
  return boost::asio::co_spawn(runtime.executor(), std::move(work), boost::asio::use_future).get();
}

void fill(std::vector<std::uint8_t>& message, std::uint64_t index) {
  std::fill(message.begin(), message.end(), static_cast<std::uint8_t>(index * 31));
  std::memcpy(message.data(), &index, sizeof index);
}

struct Usage {
  double cpu_seconds = 0;
  long peak_rss_kib = 0;
  long voluntary_switches = 0;
  long involuntary_switches = 0;
  long read_syscalls = 0;
  long write_syscalls = 0;
  std::vector<std::pair<std::string, double>> threads;  // name, CPU seconds
};

long io_field(const std::string& name) {
  std::ifstream io("/proc/self/io");
  std::string key;
  long value = 0;
  while (io >> key >> value) {
    if (key == name + ":") {
      return value;
    }
  }
  return 0;
}

// CPU per thread name (threads of one name added up), busiest first.
std::vector<std::pair<std::string, double>> thread_times() {
  std::vector<std::pair<std::string, double>> out;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) {
    return out;
  }
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') {
      continue;
    }
    std::ifstream stat(std::string("/proc/self/task/") + entry->d_name + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) {
      continue;
    }
    std::string name = line.substr(open + 1, close - open - 1);
    // Numbered names (one per worker, say) are one kind of thread.
    name.erase(
        std::remove_if(name.begin(), name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }),
        name.end());
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    double utime = 0;
    double stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) {
        utime = std::stod(field);
      } else if (i == 15) {
        stime = std::stod(field);
      }
    }
    const double seconds = (utime + stime) / tick;
    auto found = std::find_if(out.begin(), out.end(), [&](const auto& t) { return t.first == name; });
    if (found == out.end()) {
      out.emplace_back(name, seconds);
    } else {
      found->second += seconds;
    }
  }
  closedir(tasks);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

Usage usage() {
  Usage u;
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  u.cpu_seconds = r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec + r.ru_stime.tv_usec / 1e6;
  u.peak_rss_kib = r.ru_maxrss;
  u.voluntary_switches = r.ru_nvcsw;
  u.involuntary_switches = r.ru_nivcsw;
  u.read_syscalls = io_field("syscr");
  u.write_syscalls = io_field("syscw");
  u.threads = thread_times();
  return u;
}

std::string describe(const Usage& u) {
  std::ostringstream out;
  out << u.cpu_seconds << " " << u.peak_rss_kib << " " << u.voluntary_switches << " " << u.involuntary_switches << " "
      << u.read_syscalls << " " << u.write_syscalls << " " << std::min<std::size_t>(u.threads.size(), 8);
  for (std::size_t i = 0; i < u.threads.size() && i < 8; ++i) {
    out << " " << (u.threads[i].first.empty() ? "?" : u.threads[i].first) << " " << u.threads[i].second;
  }
  return out.str();
}

Usage parse_usage(std::istringstream& in) {
  Usage u;
  std::size_t threads = 0;
  in >> u.cpu_seconds >> u.peak_rss_kib >> u.voluntary_switches >> u.involuntary_switches >> u.read_syscalls >>
      u.write_syscalls >> threads;
  for (std::size_t i = 0; i < threads; ++i) {
    std::string name;
    double seconds = 0;
    in >> name >> seconds;
    u.threads.emplace_back(name, seconds);
  }
  return u;
}

void print_usage(const char* side, const Usage& u, double seconds) {
  std::printf(
      "%-8s CPU %6.1f s (%.0f%% of one core)  peak RSS %6.1f MiB  context switches %ld voluntary, %ld "
      "involuntary  read/write syscalls %ld / %ld\n",
      side, u.cpu_seconds, 100.0 * u.cpu_seconds / seconds, u.peak_rss_kib / 1024.0, u.voluntary_switches,
      u.involuntary_switches, u.read_syscalls, u.write_syscalls);
  std::printf("         busiest threads:");
  for (const auto& [name, cpu] : u.threads) {
    std::printf("  %s %.1f s", name.c_str(), cpu);
  }
  std::printf("\n");
}

// One side's signaling: lines "<kind> ..." on a pair of file descriptors.
class Lines {
 public:
  Lines(int in, int out) : in_(fdopen(in, "r")), out_(out) {}
  void write(const std::string& line) {
    std::lock_guard lock(mutex_);
    testing::write_line(out_, line);
  }
  bool read(std::string& line) {
    char* buffer = nullptr;
    std::size_t size = 0;
    const ssize_t n = getline(&buffer, &size, in_);
    if (n <= 0) {
      free(buffer);
      return false;
    }
    line.assign(buffer, static_cast<std::size_t>(n));
    free(buffer);
    while (!line.empty() && line.back() == '\n') {
      line.pop_back();
    }
    return true;
  }

 private:
  FILE* in_;
  int out_;
  std::mutex mutex_;
};

int run_receiver(std::uint64_t count) {
  Runtime runtime(2);
  runtime.start();
  Lines lines(0, 1);
  auto created = create_peer_connection(runtime.executor(), {});
  if (!created) {
    std::fprintf(stderr, "receiver: %s\n", created.error().c_str());
    return 1;
  }
  auto connection = *created;
  connection->on_local_candidate([&](std::optional<IceCandidate> candidate) -> boost::asio::awaitable<void> {
    if (candidate) {
      lines.write(candidate_line(*candidate));
    }
    co_return;
  });
  std::promise<std::string> finished;
  std::shared_ptr<DataChannel> channel;
  std::mutex channel_mutex;
  Sha256Stream digest;
  std::uint64_t next = 0;
  bool in_order = true;
  connection->on_data_channel([&](std::shared_ptr<DataChannel> arrived) -> boost::asio::awaitable<void> {
    {
      std::lock_guard lock(channel_mutex);
      channel = arrived;
    }
    arrived->on_message([&](DataChannelMessage message) -> boost::asio::awaitable<void> {
      std::uint64_t index = 0;
      if (message.data.size() >= sizeof index) {
        std::memcpy(&index, message.data.data(), sizeof index);
      }
      in_order = in_order && index == next && !message.is_string;
      ++next;
      digest.update(message.data);
      if (next == count) {
        finished.set_value(digest.finish_hex());
      }
      co_return;
    });
    co_return;
  });
  RemoteCandidates remote;
  std::thread reader([&] {
    std::string line;
    while (lines.read(line)) {
      auto parsed = parse_signaling_line(line);
      if (parsed.kind == "offer") {
        auto answer = run_on(runtime, testing::answer_offer(connection, std::move(parsed.sdp)));
        if (!answer) {
          std::fprintf(stderr, "receiver: %s\n", answer.error().c_str());
          std::exit(1);
        }
        lines.write(description_line("answer", *answer));
        remote.remote_set(runtime, connection);
      } else if (parsed.kind == "cand") {
        remote.add(std::move(parsed.candidate));
      }
    }
  });
  const std::string hex = finished.get_future().get();
  lines.write("done " + hex + " " + (in_order ? "ordered" : "unordered") + " " + describe(usage()));
  reader.join();  // until the sender closes our input
  run_on(runtime, connection->close());
  return 0;
}

int run_sender(std::uint64_t count, const char* self) {
  int to_child[2];
  int from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) {
    return 1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  std::string count_text = std::to_string(count);
  char* argv[] = {const_cast<char*>(self), const_cast<char*>("--receiver"), count_text.data(), nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv, environ) != 0) {
    std::fprintf(stderr, "bench_webrtc_channel: could not start the receiver\n");
    return 1;
  }
  posix_spawn_file_actions_destroy(&actions);
  close(to_child[0]);
  close(from_child[1]);
  Lines lines(from_child[0], to_child[1]);

  Runtime runtime(2);
  runtime.start();
  auto created = create_peer_connection(runtime.executor(), {});
  if (!created) {
    std::fprintf(stderr, "sender: %s\n", created.error().c_str());
    return 1;
  }
  auto connection = *created;
  std::mutex offer_mutex;
  bool offer_sent = false;
  std::vector<std::string> early;
  connection->on_local_candidate([&](std::optional<IceCandidate> candidate) -> boost::asio::awaitable<void> {
    if (candidate) {
      std::lock_guard lock(offer_mutex);
      if (offer_sent) {
        lines.write(candidate_line(*candidate));
      } else {
        early.push_back(candidate_line(*candidate));
      }
    }
    co_return;
  });
  std::promise<void> opened;
  std::shared_ptr<DataChannel> channel;
  const auto open_started = std::chrono::steady_clock::now();
  auto offer = run_on(runtime, [&]() -> boost::asio::awaitable<Result<SessionDescription>> {
    auto made = co_await connection->create_data_channel("quill-bay");
    if (!made) {
      co_return failure(made.error());
    }
    channel = *made;
    channel->on_open([&]() -> boost::asio::awaitable<void> {
      opened.set_value();
      co_return;
    });
    co_return co_await testing::make_offer(connection);
  }());
  if (!offer) {
    std::fprintf(stderr, "sender: %s\n", offer.error().c_str());
    return 1;
  }
  lines.write(description_line("offer", *offer));
  {
    std::lock_guard lock(offer_mutex);
    offer_sent = true;
    for (const auto& line : early) {
      lines.write(line);
    }
  }
  RemoteCandidates remote;
  std::promise<std::string> done;
  std::thread reader([&] {
    std::string line;
    bool finished = false;
    while (lines.read(line)) {
      auto parsed = parse_signaling_line(line);
      if (parsed.kind == "answer") {
        auto answer = parse_session_description(SdpType::answer, parsed.sdp);
        if (!answer || !run_on(runtime, connection->set_remote_description(*answer))) {
          std::fprintf(stderr, "sender: the answer was refused\n");
          std::exit(1);
        }
        remote.remote_set(runtime, connection);
      } else if (parsed.kind == "cand") {
        remote.add(std::move(parsed.candidate));
      } else if (parsed.kind == "done" && !finished) {
        finished = true;
        done.set_value(line.substr(5));
      }
    }
    if (!finished) {
      done.set_value("");
    }
  });
  if (opened.get_future().wait_for(30s) != std::future_status::ready) {
    std::fprintf(stderr, "bench_webrtc_channel: the channel did not open\n");
    ::kill(child, SIGKILL);
    std::exit(1);
  }
  const double open_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - open_started).count();

  const auto start = std::chrono::steady_clock::now();
  const Usage before = usage();
  Sha256Stream digest;
  auto sent = run_on(runtime, [&]() -> boost::asio::awaitable<std::string> {
    std::vector<std::uint8_t> message(message_size);
    for (std::uint64_t i = 0; i < count; ++i) {
      fill(message, i);
      digest.update(message);
      if (auto result = co_await channel->send_binary(message); !result) {
        co_return result.error();
      }
    }
    co_return "";
  }());
  if (!sent.empty()) {
    std::fprintf(stderr, "sender: %s\n", sent.c_str());
    return 1;
  }
  auto report = done.get_future();
  report.wait();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const Usage sender = usage();
  const std::string sender_digest = digest.finish_hex();
  std::istringstream fields(report.get());
  std::string receiver_digest;
  std::string order;
  fields >> receiver_digest >> order;
  const Usage receiver = parse_usage(fields);
  close(to_child[1]);
  reader.join();
  waitpid(child, nullptr, 0);
  run_on(runtime, connection->close());

  // Baseline: SHA-256 of the same messages, in memory.
  const auto baseline_start = std::chrono::steady_clock::now();
  {
    Sha256Stream baseline;
    std::vector<std::uint8_t> message(message_size);
    for (std::uint64_t i = 0; i < count; ++i) {
      fill(message, i);
      baseline.update(message);
    }
    baseline.finish_hex();
  }
  const double baseline_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - baseline_start).count();

  const double bytes = static_cast<double>(count) * message_size;
  std::printf("webrtc channel: %.0f MiB in %zu-byte messages, channel open in %.0f ms\n", bytes / 1048576.0,
              message_size, open_ms);
  std::printf("  throughput  %.1f MB/s (%.1f s); data %s, %s\n", bytes / 1e6 / seconds, seconds,
              receiver_digest == sender_digest ? "intact" : "CORRUPTED", order.c_str());
  std::printf("  baseline    SHA-256 in memory %.0f MB/s: the channel runs at %.3f of it\n",
              bytes / 1e6 / baseline_seconds, baseline_seconds / seconds);
  Usage sending = sender;
  sending.cpu_seconds -= before.cpu_seconds;
  print_usage("sender", sending, seconds);
  print_usage("receiver", receiver, seconds);
  return receiver_digest == sender_digest && order == "ordered" ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--receiver") == 0) {
    return run_receiver(std::stoull(argv[2]));
  }
  std::uint64_t mib = 1024;
  if (argc >= 2) {
    mib = std::stoull(argv[1]);
  }
  // Loopback only: a namespace of our own.
  if (const std::string problem = quillbay::testing::enter_private_network(); !problem.empty()) {
    std::fprintf(stderr, "bench_webrtc_channel: no private network namespace: %s (run as root)\n", problem.c_str());
    return 1;
  }
  return run_sender(mib * 1024 * 1024 / message_size, argv[0]);
}
