// One file between two devices through the local cloud over loopback
// WebRTC, sent with the page's send_file command.
//
//   bench_peer_transfer [MiB] [--limit SECONDS] [--cc MODULE] [--timeline]
//                       [--send-when FILE]
//                       (default 1024 MiB, no limit, the channel's own
//                       congestion control; MODULE: one of usrsctp's,
//                       model (the channel's own), rfc2581, hstcp, htcp
//                       or rtcc)
//
// The coordinating process starts the local cloud, enrolls two devices and
// starts a copy of itself for each ("--device ..."), so that every device
// has its own process. Commands go to a device on its standard input and
// answers come back on descriptor 3; the devices' own log lines are dropped.
// Run it inside a private network namespace whose only address is
// 127.0.0.1 (tools/demo/private-network, as bench/run does).
//
// Printed: MB/s of send_file, then CPU seconds and peak RSS of each side
// during the transfer, with its busiest threads. A send that fails, or that
// has not ended after --limit seconds, is reported with what the receiver
// had by then ("  send_file failed after …" or "  send_file did not end
// within …"), and the exit status is 1. Either way the sender's SCTP
// figures follow (usrsctp's counters of its process: retransmission
// timeouts, chunks sent again), and with --timeline the bytes the receiver
// had at the send and at each of its progress events, on the monotonic
// clock that other processes share ("  timeline 1234.567890 1048576").
// With --send-when the send waits, once connected ("  ready to send"),
// until FILE exists; "  sending" marks its start.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <nlohmann/json.hpp>

#include "application/setup.hpp"
#include "commands/dispatcher.hpp"
#include "identity/manager.hpp"
#include "records/signing_key.hpp"
#include "support/fake_shell.hpp"
#include "support/file_contents.hpp"
#include "support/local_cloud.hpp"
#include "support/private_network.hpp"
#include "webrtc/sctp/sctp.hpp"

#include <usrsctp.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace quillbay;
using Clock = std::chrono::steady_clock;

constexpr int control_fd = 3;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "bench_peer_transfer: %s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// ---------------------------------------------------------------------------
// Usage of this process

double cpu_seconds() {
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// CPU seconds per thread name (numbered names of one kind added up).
std::map<std::string, double> thread_times() {
  std::map<std::string, double> out;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return out;
  while (dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream stat(std::string("/proc/self/task/") + entry->d_name + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string name = line.substr(open + 1, close - open - 1);
    std::erase_if(name, [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == ' '; });
    if (name.empty()) name = "?";
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
    }
    out[name] += ticks / tick;
  }
  ::closedir(tasks);
  return out;
}

// ---------------------------------------------------------------------------
// A device process

// Page events of this device, kept for waiting on.
class Events {
 public:
  void add(const std::string& name, const nlohmann::json& payload) {
    if (name == "file-transfer-progress") {
      const auto now = Clock::now();
      std::lock_guard lock(mutex_);
      progress_ = std::max(progress_, payload.value("transferredBytes", std::uint64_t{0}));
      timeline_.emplace_back(now, progress_);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      events_.push_back({name, payload});
    }
    changed_.notify_all();
  }
  bool wait_for(const std::function<bool(const testing::EmittedEvent&)>& match, Clock::duration timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return std::any_of(events_.begin(), events_.end(), match); });
  }
  // The most bytes a transfer's progress has shown.
  std::uint64_t progress() {
    std::lock_guard lock(mutex_);
    return progress_;
  }
  // That figure at each progress event: "SECONDS BYTES" pairs.
  std::string timeline() {
    std::lock_guard lock(mutex_);
    std::string out;
    char pair[64];
    for (const auto& [when, bytes] : timeline_) {
      std::snprintf(pair, sizeof pair, " %.6f %llu", std::chrono::duration<double>(when.time_since_epoch()).count(),
                    static_cast<unsigned long long>(bytes));
      out += pair;
    }
    return out;
  }

 private:
  std::uint64_t progress_ = 0;
  std::vector<std::pair<Clock::time_point, std::uint64_t>> timeline_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<testing::EmittedEvent> events_;
};

Result<std::string> call(const std::shared_ptr<ShellHandle>& shell, const std::string& command,
                         nlohmann::json arguments, Clock::duration timeout = 30s) {
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto answer = promise->get_future();
  Invocation invocation{command, std::move(arguments),
                        [promise](Result<std::string> value) { promise->set_value(std::move(value)); }, shell};
  if (!dispatch_command(std::move(invocation))) return failure("unknown command " + command);
  if (answer.wait_for(timeout) != std::future_status::ready) return failure(command + " did not answer in time");
  return answer.get();
}

void reply(const std::string& line) {
  const std::string framed = line + "\n";
  if (::write(control_fd, framed.data(), framed.size()) != static_cast<ssize_t>(framed.size())) std::_Exit(1);
}

std::string usage_line(double cpu) {
  std::ostringstream out;
  out << cpu << " " << peak_rss_kib();
  for (const auto& [name, seconds] : thread_times()) out << " " << name << " " << seconds;
  return out.str();
}

// usrsctp's congestion control modules by name.
std::optional<std::uint32_t> congestion_module(const std::string& name) {
  static const std::map<std::string, std::uint32_t> modules = {{"model", SCTP_CC_MODEL},
                                                               {"rfc2581", SCTP_CC_RFC2581},
                                                               {"hstcp", SCTP_CC_HSTCP},
                                                               {"htcp", SCTP_CC_HTCP},
                                                               {"rtcc", SCTP_CC_RTCC}};
  const auto found = modules.find(name);
  if (found == modules.end()) return std::nullopt;
  return found->second;
}

// argv: --device ROLE PORT NAME DEVICE-ID KEY-ID KEY-FILE PEER-ID FILE LIMIT-SECONDS [CC-MODULE]
int run_device(int argc, char** argv) {
  if (argc < 11) die("too few device arguments");
  if (argc > 11) {
    const auto module = congestion_module(argv[11]);
    if (!module) die(std::string("no congestion control module ") + argv[11]);
    webrtc_detail::set_congestion_control(*module);
  }
  const std::string role = argv[2];
  const std::string port = argv[3];
  const DeviceIdentity identity{argv[5], argv[6], argv[4], Platform::linux};
  const std::string peer = argv[8];
  const std::string file = argv[9];
  const double limit_seconds = std::strtod(argv[10], nullptr);
  const auto limit = limit_seconds > 0
                         ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit_seconds))
                         : Clock::duration(std::chrono::hours(24));
  std::ifstream key_in(argv[7]);
  const std::string key_pem((std::istreambuf_iterator<char>(key_in)), std::istreambuf_iterator<char>());
  std::ifstream ca_in(testing::LocalCloud::dev_ca_file());
  const std::string roots((std::istreambuf_iterator<char>(ca_in)), std::istreambuf_iterator<char>());
  const std::string authority = "localhost:" + port;
  const Endpoints endpoints{"https://" + authority, "wss://" + authority + "/api/v1/signaling", roots};

  auto events = std::make_shared<Events>();
  auto shell = std::make_shared<testing::FakeShellHandle>();
  shell->set_emit_hook([events](const std::string& name, const nlohmann::json& payload) -> VoidResult {
    events->add(name, payload);
    return {};
  });
  if (auto stored = store_device_identity(*shell, identity, key_pem); !stored) die(stored.error());
  if (auto set_up = setup_application(shell, endpoints); !set_up) die(set_up.error());

  // Online when the peer is in this device's list.
  const auto online_deadline = Clock::now() + 20s;
  for (;;) {
    auto list = call(shell, "get_online_devices", nlohmann::json::object());
    if (list && list->find(peer) != std::string::npos) break;
    if (Clock::now() > online_deadline) die(identity.device_name + " did not see its peer online");
    std::this_thread::sleep_for(50ms);
  }
  auto folder = call(shell, "get_receive_directory", nlohmann::json::object());
  if (!folder) die(folder.error());
  reply("ready " + nlohmann::json::parse(*folder).get<std::string>());

  double cpu_mark = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "connect") {
      if (auto connected = call(shell, "connect_to_peer", {{"deviceId", peer}}); !connected) die(connected.error());
      const bool open = events->wait_for(
          [&](const testing::EmittedEvent& e) {
            return e.name == "peer-connection-state-changed" && e.payload.value("deviceId", "") == peer &&
                   e.payload.value("state", "") == "connected";
          },
          60s);
      if (!open) die("the connection did not open within 60 s");
      reply("connected");
    } else if (line == "mark") {
      reset_peak_rss();
      cpu_mark = cpu_seconds();
      reply("marked");
    } else if (line == "send" && role == "sender") {
      reset_peak_rss();
      cpu_mark = cpu_seconds();
      const auto start = Clock::now();
      auto sent = call(shell, "send_file", {{"deviceId", peer}, {"filePath", file}}, limit);
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      const double cpu = cpu_seconds() - cpu_mark;
      if (!sent && sent.error() == "send_file did not answer in time") {
        reply("stalled " + std::to_string(seconds));
      } else if (!sent) {
        // One line: the error's line breaks become spaces.
        std::string error = sent.error();
        std::replace(error.begin(), error.end(), '\n', ' ');
        reply("failed " + std::to_string(seconds) + " " + error);
      } else {
        reply("sent " + std::to_string(seconds) + " " + usage_line(cpu));
      }
    } else if (line == "progress") {
      reply("progress " + std::to_string(events->progress()));
    } else if (line == "timeline") {
      reply("timeline" + events->timeline());
    } else if (line == "sctp") {
      sctpstat stat{};
      usrsctp_get_stat(&stat);
      // The retransmission timer also serves as the zero-window probe's;
      // an expiry marks only chunks sent longer than a timeout ago.
      reply("sctp " + std::to_string(stat.sctps_timodata - stat.sctps_timowindowprobe) + " " +
            std::to_string(stat.sctps_markedretrans) + " " + std::to_string(stat.sctps_timowindowprobe) + " " +
            std::to_string(stat.sctps_sendretransdata) + " " + std::to_string(stat.sctps_sendfastretrans));
    } else if (line == "report" && role == "receiver") {
      const bool completed =
          events->wait_for([](const testing::EmittedEvent& e) { return e.name == "file-transfer-completed"; }, 60s);
      const double cpu = cpu_seconds() - cpu_mark;
      if (!completed) die("the receiver reported no completed transfer");
      reply("usage " + usage_line(cpu));
    } else if (line == "disconnect") {
      if (auto closed = call(shell, "disconnect_from_peer", {{"deviceId", peer}}); !closed) die(closed.error());
      reply("disconnected");
    } else if (line == "quit") {
      break;
    }
  }
  // The device's tasks run on the process-wide runtime, which is never
  // stopped: end without tearing it down under them. The coordinator removes
  // the folders (they are under its TMPDIR).
  std::fflush(stdout);
  std::_Exit(0);
}

// ---------------------------------------------------------------------------
// The coordinator

struct Usage {
  double cpu = 0;
  long peak_rss_kib = 0;
  std::vector<std::pair<std::string, double>> threads;  // busiest first
};

Usage parse_usage(std::istringstream& in) {
  Usage u;
  in >> u.cpu >> u.peak_rss_kib;
  std::string name;
  double seconds = 0;
  while (in >> name >> seconds) u.threads.emplace_back(name, seconds);
  std::sort(u.threads.begin(), u.threads.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return u;
}

class DeviceProcess {
 public:
  DeviceProcess(const char* self, std::vector<std::string> args, const fs::path& tmpdir) {
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) die("pipe failed");
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, null_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], control_fd);
    args.insert(args.begin(), {self, "--device"});
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The devices' temporary folders go under the coordinator's folder.
    std::vector<std::string> env_text = {"TMPDIR=" + tmpdir.string()};
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "TMPDIR=", 7) != 0) env_text.emplace_back(*e);
    }
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    if (::posix_spawn(&pid_, "/proc/self/exe", &actions, nullptr, argv.data(), env.data()) != 0) {
      die("could not start a device process");
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(null_fd);
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = to_child[1];
    out_ = ::fdopen(from_child[0], "r");
  }
  ~DeviceProcess() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ != nullptr) ::fclose(out_);
  }
  DeviceProcess(const DeviceProcess&) = delete;
  DeviceProcess& operator=(const DeviceProcess&) = delete;

  void send(const std::string& line) {
    const std::string framed = line + "\n";
    if (::write(in_, framed.data(), framed.size()) != static_cast<ssize_t>(framed.size())) {
      die("a device process is gone");
    }
  }
  // The answer's text after its first word, which must be `word`.
  std::string expect(const std::string& word) {
    char* buffer = nullptr;
    std::size_t size = 0;
    const ssize_t n = ::getline(&buffer, &size, out_);
    std::string line = n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    std::free(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (line.empty() || line.rfind(word, 0) != 0) die("a device process failed (expected \"" + word + "\")");
    // With no word expected, the whole line.
    if (word.empty()) return line;
    return line.size() > word.size() ? line.substr(word.size() + 1) : std::string();
  }
  std::string request(const std::string& command, const std::string& word) {
    send(command);
    return expect(word);
  }
  void quit() {
    send("quit");
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  FILE* out_ = nullptr;
};

void print_side(const char* side, const Usage& u, double seconds) {
  std::printf("  %-8s CPU %6.2f s (%3.0f%% of one core)  peak RSS %7.1f MiB\n", side, u.cpu, 100.0 * u.cpu / seconds,
              static_cast<double>(u.peak_rss_kib) / 1024.0);
  std::printf("           busiest threads (CPU s since start):");
  for (std::size_t i = 0; i < u.threads.size() && i < 6; ++i) {
    std::printf("  %s %.1f", u.threads[i].first.c_str(), u.threads[i].second);
  }
  std::printf("\n");
}

struct Options {
  std::uint64_t mib = 1024;
  double limit_seconds = 0;
  std::string cc;
  bool timeline = false;
  std::string send_when;
};

// What the sender's SCTP did, and with a timeline, what the receiver had when.
void print_figures(DeviceProcess& sender, DeviceProcess& receiver, const Options& options, Clock::time_point start) {
  std::istringstream sctp(sender.request("sctp", "sctp"));
  unsigned long timeouts = 0;
  unsigned long marked = 0;
  unsigned long window_probes = 0;
  unsigned long again = 0;
  unsigned long fast = 0;
  sctp >> timeouts >> marked >> window_probes >> again >> fast;
  std::printf(
      "  sctp: %lu retransmission timeouts, which marked %lu chunks to go again (and %lu zero-window probes); "
      "%lu chunks sent again (%lu fast)\n",
      timeouts, marked, window_probes, again, fast);
  if (options.timeline) {
    std::printf("  timeline %.6f 0\n", std::chrono::duration<double>(start.time_since_epoch()).count());
    std::istringstream pairs(receiver.request("timeline", "timeline"));
    std::string when;
    std::string bytes;
    while (pairs >> when >> bytes) std::printf("  timeline %s %s\n", when.c_str(), bytes.c_str());
  }
  std::fflush(stdout);
}

int run_coordinator(const char* self, const Options& options) {
  const std::uint64_t mib = options.mib;
  const double limit_seconds = options.limit_seconds;
  const std::string& cc = options.cc;
  if (auto address = testing::non_loopback_address(); !address.empty()) {
    die("this network namespace has the address " + address +
        "; run inside a private network namespace (tools/demo/private-network)");
  }
  testing::TempDir work;
  const fs::path source = work / "payload.bin";
  const std::uint64_t size = mib << 20;
  std::printf("peer transfer benchmark: %llu MiB through the local cloud in %s\n", static_cast<unsigned long long>(mib),
              work.path().c_str());
  std::fflush(stdout);
  if (auto written = testing::write_random_file(source, size, 1); !written) die(written.error());
  const auto digest = testing::sha256_of_file(source);
  if (!digest) die(digest.error());

  testing::LocalCloud cloud;
  if (!cloud.error().empty()) die("could not start the local cloud: " + cloud.error());

  struct Enrolled {
    DeviceIdentity identity;
    fs::path key_file;
  };
  boost::uuids::random_generator uuid;
  auto enroll = [&](const std::string& name) {
    auto key = Ed25519PrivateKey::generate();
    if (!key) die(key.error());
    Enrolled device{{boost::uuids::to_string(uuid()), boost::uuids::to_string(uuid()), name, Platform::linux},
                    work / (name + ".pem")};
    std::ofstream(device.key_file) << key->to_pkcs8_pem();
    if (auto done = cloud.enroll(device.identity, key->public_key()); !done) die(done.error());
    return device;
  };
  const Enrolled alpha = enroll("alpha");
  const Enrolled beta = enroll("beta");
  const std::string port = std::to_string(cloud.port());
  auto device_args = [&](const std::string& role, const Enrolled& device, const Enrolled& peer) {
    std::vector<std::string> args{role,
                                  port,
                                  device.identity.device_name,
                                  device.identity.device_id,
                                  device.identity.device_key_id,
                                  device.key_file.string(),
                                  peer.identity.device_id,
                                  source.string(),
                                  std::to_string(limit_seconds)};
    if (!cc.empty()) args.push_back(cc);
    return args;
  };
  DeviceProcess receiver(self, device_args("receiver", beta, alpha), work.path());
  DeviceProcess sender(self, device_args("sender", alpha, beta), work.path());
  const fs::path received_in = receiver.expect("ready");
  sender.expect("ready");

  const auto connect_start = Clock::now();
  sender.request("connect", "connected");
  const double connect_ms = std::chrono::duration<double, std::milli>(Clock::now() - connect_start).count();
  receiver.request("mark", "marked");
  if (!options.send_when.empty()) {
    std::printf("  ready to send\n");
    std::fflush(stdout);
    while (!fs::exists(options.send_when)) std::this_thread::sleep_for(10ms);
  }
  // For a script that starts another flow beside this one.
  std::printf("  sending\n");
  std::fflush(stdout);
  const auto send_start = Clock::now();
  const std::string outcome = sender.request("send", "");
  if (outcome.rfind("sent ", 0) != 0) {
    // What the receiver had when the send failed or the limit ran out.
    std::istringstream words(outcome);
    std::string word;
    double after = 0;
    words >> word >> after;
    std::string error;
    std::getline(words >> std::ws, error);
    const double bytes = std::strtod(receiver.request("progress", "progress").c_str(), nullptr);
    char had_text[96];
    std::snprintf(had_text, sizeof had_text, "the receiver had %.1f of %llu MiB", bytes / (1 << 20),
                  static_cast<unsigned long long>(mib));
    const std::string had = had_text;
    if (word == "stalled") {
      std::printf("  send_file did not end within %.0f s; %s (%.2f MB/s)\n", limit_seconds, had.c_str(),
                  bytes / 1e6 / after);
    } else {
      std::printf("  send_file failed after %.1f s: %s; %s (%.2f MB/s)\n", after, error.c_str(), had.c_str(),
                  bytes / 1e6 / after);
    }
    std::fflush(stdout);
    print_figures(sender, receiver, options, send_start);
    return 1;
  }
  std::istringstream sent(outcome.substr(5));
  double seconds = 0;
  sent >> seconds;
  const Usage sending = parse_usage(sent);
  std::istringstream received(receiver.request("report", "usage"));
  const Usage receiving = parse_usage(received);
  print_figures(sender, receiver, options, send_start);
  sender.request("disconnect", "disconnected");

  const fs::path copy = received_in / "payload.bin";
  std::error_code error;
  const bool intact = fs::file_size(copy, error) == size && !error && testing::sha256_of_file(copy) == digest;
  receiver.quit();
  sender.quit();

  std::printf("peer transfer: %llu MiB with send_file, connection open in %.0f ms\n",
              static_cast<unsigned long long>(mib), connect_ms);
  // Three digits or more, for slow links too.
  const double rate = static_cast<double>(size) / 1e6 / seconds;
  const int decimals = rate < 1 ? 3 : rate < 10 ? 2 : 1;
  std::printf("  throughput %.*f MB/s (%.2f s); received copy %s\n", decimals, rate, seconds,
              intact ? "intact" : "DIFFERS");
  print_side("sender", sending, seconds);
  print_side("receiver", receiving, seconds);
  std::fflush(stdout);
  return intact ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--device") == 0) return run_device(argc, argv);
  Options options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--limit") == 0 && i + 1 < argc) {
      options.limit_seconds = std::strtod(argv[++i], nullptr);
      if (options.limit_seconds <= 0) options.mib = 0;
    } else if (std::strcmp(argv[i], "--cc") == 0 && i + 1 < argc) {
      options.cc = argv[++i];
      if (!congestion_module(options.cc)) options.mib = 0;
    } else if (std::strcmp(argv[i], "--timeline") == 0) {
      options.timeline = true;
    } else if (std::strcmp(argv[i], "--send-when") == 0 && i + 1 < argc) {
      options.send_when = argv[++i];
    } else {
      options.mib = std::strtoull(argv[i], nullptr, 10);
    }
  }
  if (options.mib == 0) {
    die("usage: bench_peer_transfer [MiB] [--limit SECONDS] [--cc model|rfc2581|hstcp|htcp|rtcc] [--timeline] "
        "[--send-when FILE]");
  }
  return run_coordinator(argv[0], options);
}
