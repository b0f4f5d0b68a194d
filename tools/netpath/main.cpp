// netpath: a network path (delay, jitter, random loss, rate, buffer, MTU)
// emulated on the loopback of a private network namespace, for tests and
// benchmarks. The kernel here has no netem, so packets are queued on INPUT
// (iptables-legacy NFQUEUE) to this program, which holds each for half the
// round trip and drops it with the path's loss; a tbf gives the rate.
//
// Where the tbf sits is the profile's bottleneck:
//   lo      on lo's egress, both directions together. A packet waiting there
//           still counts against its sending socket: a full queue refuses a
//           UDP datagram to its sender, and TCP small queues keep a local
//           TCP stream from ever filling it.
//   router  on ifb0, fed from lo's ingress by a mirred redirect: after the
//           sending socket let go of the packet, as at a router, which drops
//           what its full queue cannot take. Only the sending direction of a
//           bulk flow goes through it: IP packets of 256 bytes or more. The
//           other direction (acknowledgements, the probes' answers) passes
//           it by, as on a link with a queue of its own each way.
//
//   netpath up PROFILE [--queue N] [--control SOCKET] [--tcp-port PORT]...
//              [--rtt MS] [--jitter MS] [--loss PERCENT] [--rate MBIT] [--mtu BYTES]
//              [--buffer MS] [--bottleneck lo|router]
//              [--seed N] [--profiles FILE] [--no-check] [--watch-stdin]
//   netpath ctl SOCKET COMMAND [VALUE]   (stats, loss PERCENT, rtt MS, rate MBIT, reset)
//   netpath probe SECONDS [--spacing MS] [--size BYTES]
//   netpath list [--profiles FILE]
//
// `up` sets up the namespace (queue rules for all UDP and for TCP to and
// from the given ports, lo's MTU without segmentation offload, the tbf),
// measures its own ceiling and checks the path with UDP probes, prints
// "netpath: ready" and runs until SIGTERM, SIGINT or, with --watch-stdin,
// the end of its standard input; then it puts lo back as it found it.
// `probe` sends a side flow of small UDP probes through the path for
// SECONDS, or until SIGTERM or SIGINT, and prints their round trips.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "path_queue.hpp"
#include "self_check.hpp"

extern char** environ;

namespace netpath {
namespace {

using quillbay::failure;
using quillbay::Result;
using quillbay::VoidResult;

constexpr const char* chain = "netpath";

enum class Bottleneck { lo, router };

struct Profile {
  std::string name;
  double rtt_ms = 0;
  double jitter_ms = 0;
  double loss_percent = 0;
  double rate_mbit = 0;
  int mtu = 1500;
  // The rate limit's queue in ms at the rate; 0: the bottleneck's default.
  double buffer_ms = 0;
  Bottleneck bottleneck = Bottleneck::lo;
};

std::optional<Bottleneck> parse_bottleneck(const std::string& text) {
  if (text == "lo") return Bottleneck::lo;
  if (text == "router") return Bottleneck::router;
  return std::nullopt;
}

const char* bottleneck_name(Bottleneck bottleneck) { return bottleneck == Bottleneck::lo ? "lo" : "router"; }

void say(const char* format, auto... values) {
  std::printf("netpath: ");
  std::printf(format, values...);
  std::printf("\n");
  std::fflush(stdout);
}

std::optional<double> parse_number(const std::string& text, double low, double high) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !(value >= low && value <= high)) {
    return std::nullopt;
  }
  return value;
}

Result<Profile> check_profile(Profile profile) {
  if (profile.jitter_ms > profile.rtt_ms / 2) {
    return failure("the jitter of " + profile.name + " is more than half its round trip");
  }
  return profile;
}

Result<std::map<std::string, Profile>> read_profiles(const std::string& file) {
  std::ifstream in(file);
  if (!in) return failure("cannot read " + file);
  std::map<std::string, Profile> profiles;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::vector<std::string> field{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
    const auto where = file + " line " + std::to_string(number);
    if (field.size() != 8) {
      return failure(where + ": expected name, rtt_ms, jitter_ms, loss_pct, rate_mbit, mtu, buffer_ms, bottleneck");
    }
    const auto rtt = parse_number(field[1], 0, 10000);
    const auto jitter = parse_number(field[2], 0, 5000);
    const auto loss = parse_number(field[3], 0, 100);
    const auto rate = parse_number(field[4], 0, 100000);
    const auto mtu = parse_number(field[5], 576, 65536);
    const auto buffer = parse_number(field[6], 0, 10000);
    const auto bottleneck = parse_bottleneck(field[7]);
    if (!rtt || !jitter || !loss || !rate || !mtu || !buffer) {
      return failure(where + ": a value is not a number in its range");
    }
    if (!bottleneck) return failure(where + ": the bottleneck is lo or router");
    auto profile = check_profile({field[0], *rtt, *jitter, *loss, *rate, static_cast<int>(*mtu), *buffer, *bottleneck});
    if (!profile) return failure(where + ": " + profile.error());
    profiles[field[0]] = *profile;
  }
  return profiles;
}

// Runs a command (searched on PATH, with /usr/sbin and /sbin added); its
// output is ours, or captured into `output`.
VoidResult run(std::vector<std::string> args, std::string* output = nullptr) {
  int pipe_fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output != nullptr) {
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return failure("pipe failed");
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  }
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::string program = args[0];
  for (const char* folder : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    if (::access((folder + args[0]).c_str(), X_OK) == 0) {
      program = folder + args[0];
      break;
    }
  }
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (output != nullptr) {
    ::close(pipe_fds[1]);
    char buffer[4096];
    for (ssize_t n; spawned == 0 && (n = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      output->append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
  }
  std::string command;
  for (const auto& arg : args) command += (command.empty() ? "" : " ") + arg;
  if (spawned != 0) return failure("could not run " + args[0] + " (scripts/setup installs it)");
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return failure("\"" + command + "\" failed");
  return {};
}

// Refuses the machine's own namespace: the set-up changes lo and the
// firewall of the namespace it runs in.
VoidResult check_private_namespace() {
  struct stat own {};
  struct stat first {};
  if (::stat("/proc/self/ns/net", &own) != 0) return failure("cannot read /proc/self/ns/net");
  if (::stat("/proc/1/ns/net", &first) == 0 && own.st_ino == first.st_ino && own.st_dev == first.st_dev) {
    return failure(
        "this is the machine's own network namespace; run inside a private one (tools/demo/private-network)");
  }
  return {};
}

// lo's settings that the set-up changes, to put back.
struct LoopbackState {
  std::string mtu;
  std::map<std::string, std::string> offloads;  // ethtool -K name → on/off
};

Result<LoopbackState> read_loopback() {
  LoopbackState state;
  std::ifstream mtu("/sys/class/net/lo/mtu");
  if (!(mtu >> state.mtu)) return failure("cannot read lo's MTU");
  std::string features;
  if (auto listed = run({"ethtool", "-k", "lo"}, &features); !listed) return failure(listed.error());
  const std::map<std::string, std::string> names = {{"tcp-segmentation-offload", "tso"},
                                                    {"generic-segmentation-offload", "gso"},
                                                    {"tx-udp-segmentation", "tx-udp-segmentation"}};
  std::istringstream lines(features);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string name;
    std::string value;
    words >> name >> value;
    if (!name.empty() && name.back() == ':') name.pop_back();
    if (auto found = names.find(name); found != names.end() && (value == "on" || value == "off")) {
      state.offloads[found->second] = value;
    }
  }
  return state;
}

// What was set up, undone in the reverse order.
class Undo {
 public:
  void add(std::vector<std::string> command) { steps_.push_back(std::move(command)); }
  void run_all() {
    for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) {
      if (auto done = run(*step); !done) std::fprintf(stderr, "netpath: %s\n", done.error().c_str());
    }
    steps_.clear();
  }

 private:
  std::vector<std::vector<std::string>> steps_;
};

struct Options {
  Profile profile;
  std::uint16_t queue = 0;
  std::string control;
  std::vector<std::string> tcp_ports;
  std::uint64_t seed = 0;
  bool check = true;
  bool watch_stdin = false;
};

VoidResult install_rules(const Options& options, Undo& undo) {
  const std::string queue = std::to_string(options.queue);
  if (auto made = run({"iptables-legacy", "-N", chain}); !made) {
    return failure(made.error() + " (is another netpath running in this namespace?)");
  }
  undo.add({"iptables-legacy", "-X", chain});
  undo.add({"iptables-legacy", "-F", chain});
  std::vector<std::vector<std::string>> rules = {{"-p", "udp"}};
  for (const auto& port : options.tcp_ports) {
    rules.push_back({"-p", "tcp", "--dport", port});
    rules.push_back({"-p", "tcp", "--sport", port});
  }
  for (auto rule : rules) {
    rule.insert(rule.begin(), {"iptables-legacy", "-A", chain});
    rule.insert(rule.end(), {"-j", "NFQUEUE", "--queue-num", queue});
    if (auto added = run(rule); !added) return added;
  }
  if (auto hooked = run({"iptables-legacy", "-I", "INPUT", "-i", "lo", "-j", chain}); !hooked) return hooked;
  undo.add({"iptables-legacy", "-D", "INPUT", "-i", "lo", "-j", chain});
  return {};
}

VoidResult set_up_loopback(const Profile& profile, const LoopbackState& before, Undo& undo) {
  if (auto set = run({"ip", "link", "set", "lo", "mtu", std::to_string(profile.mtu)}); !set) return set;
  undo.add({"ip", "link", "set", "lo", "mtu", before.mtu});
  std::vector<std::string> off = {"ethtool", "-K", "lo"};
  std::vector<std::string> back = off;
  for (const auto& [name, value] : before.offloads) {
    off.insert(off.end(), {name, "off"});
    back.insert(back.end(), {name, value});
  }
  if (off.size() > 3) {
    if (auto set = run(off); !set) return set;
    undo.add(back);
  }
  return {};
}

constexpr const char* router_device = "ifb0";

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

// lo's input through ifb0 for IP packets of 256 bytes or more: the first
// filter passes those whose total length has a zero high byte, the second
// redirects the rest. ifb0 holds them in a long FIFO until the tbf takes
// its place, so that the ceiling is measured through it.
VoidResult set_up_router(const Profile& profile, Undo& undo) {
  const std::string device = router_device;
  if (auto made = run(words("ip link add " + device + " type ifb")); !made) return made;
  undo.add(words("ip link del " + device));
  for (const auto& step : {
           // Without an IPv6 link-local address of its own.
           "ip link set " + device + " addrgenmode none",
           "ip link set " + device + " mtu " + std::to_string(profile.mtu),
           "ip link set " + device + " up",
           "tc qdisc add dev " + device + " root pfifo limit 65536",
       }) {
    if (auto done = run(words(step)); !done) return done;
  }
  if (auto added = run(words("tc qdisc add dev lo handle ffff: ingress")); !added) return added;
  undo.add(words("tc qdisc del dev lo handle ffff: ingress"));
  for (const auto& filter : {
           std::string(
               "tc filter add dev lo parent ffff: protocol ip prio 1 u32 match u16 0 0xff00 at 2 flowid ffff:1"),
           "tc filter add dev lo parent ffff: protocol ip prio 2 u32 match u32 0 0 action mirred egress redirect dev " +
               device,
       }) {
    if (auto added = run(words(filter)); !added) return added;
  }
  return {};
}

// The tbf that gives the path its rate. Its queue is a number of bytes, as
// a router's buffer is: a new rate keeps it, so a slower link queues longer.
class RateLimit {
 public:
  explicit RateLimit(const Profile& profile)
      : profile_(profile),
        device_(profile.bottleneck == Bottleneck::router ? router_device : "lo"),
        rate_mbit_(profile.rate_mbit) {
    const double bytes_per_ms = profile.rate_mbit * 1e3 / 8;
    if (profile.buffer_ms > 0) {
      limit_ = static_cast<long>(std::max(bytes_per_ms * profile.buffer_ms, 2.0 * frame()));
    } else if (profile.bottleneck == Bottleneck::router) {
      limit_ = static_cast<long>(std::max(bytes_per_ms * profile.rtt_ms, 2.0 * frame()));
    } else {
      // One round trip at the rate (64 KiB at least) and a burst.
      limit_ = static_cast<long>(std::max(bytes_per_ms * profile.rtt_ms, 65536.0)) + burst(profile.rate_mbit);
    }
  }

  bool active() const { return profile_.rate_mbit > 0; }
  double rate_mbit() const { return rate_mbit_; }
  long limit() const { return limit_; }
  const std::string& device() const { return device_; }

  VoidResult install(Undo& undo) {
    if (!active()) return {};
    if (auto set = run(tbf("replace", rate_mbit_)); !set) return set;
    if (device_ == "lo") undo.add({"tc", "qdisc", "del", "dev", "lo", "root"});
    return {};
  }

  VoidResult change(double rate_mbit) {
    if (auto set = run(tbf("change", rate_mbit)); !set) return set;
    rate_mbit_ = rate_mbit;
    return {};
  }

 private:
  // A packet as tbf counts it: with lo's 14-byte link header.
  double frame() const { return profile_.mtu + 14.0; }
  // Bursts of 1 ms at the rate; on lo 32 KiB at least, at the router two
  // packets, for the timer that releases them.
  long burst(double rate_mbit) const {
    const double floor = profile_.bottleneck == Bottleneck::router ? 2 * frame() : 32768.0;
    return static_cast<long>(std::max(rate_mbit * 1e3 / 8, floor));
  }
  std::vector<std::string> tbf(const std::string& verb, double rate_mbit) const {
    return words("tc qdisc " + verb + " dev " + device_ + " root tbf rate " +
                 std::to_string(static_cast<long>(rate_mbit * 1000)) + "kbit burst " +
                 std::to_string(burst(rate_mbit)) + " limit " + std::to_string(limit_));
  }

  Profile profile_;
  std::string device_;
  double rate_mbit_;
  long limit_ = 0;
};

double monotonic_seconds() { return static_cast<double>(now_ns()) / 1e9; }

std::string number_text(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// The control socket's commands, one a line, each answered with one line
// starting "ok" or "error".
class Control {
 public:
  Control(PathQueue& queue, RateLimit& rate, const Profile& profile) : queue_(queue), rate_(rate), profile_(profile) {
    mark();
  }

  // Counters from here on.
  void mark() {
    base_ = queue_.counters();
    kernel_base_ = read_kernel_queue(queue_.number());
  }

  std::string answer(const std::string& line) {
    std::istringstream words(line);
    std::string command;
    std::string value;
    words >> command >> value;
    if (command == "stats") return "ok " + stats();
    if (command == "loss") {
      const auto loss = parse_number(value, 0, 100);
      if (!loss) return "error loss takes a percentage from 0 to 100";
      queue_.set_loss(*loss);
      return "ok loss_pct=" + number_text(queue_.loss_percent());
    }
    if (command == "rtt") {
      const auto rtt = parse_number(value, 0, 10000);
      if (!rtt) return "error rtt takes milliseconds from 0 to 10000";
      if (queue_.jitter() && *rtt / 2 < profile_.jitter_ms) return "error the jitter is more than half that round trip";
      queue_.set_rtt(*rtt);
      return "ok rtt_ms=" + number_text(queue_.rtt_ms());
    }
    if (command == "rate") {
      const auto rate = parse_number(value, 0.001, 100000);
      if (!rate) return "error rate takes Mbit/s from 0.001 to 100000";
      if (!rate_.active()) return "error the path has no rate limit";
      if (auto changed = rate_.change(*rate); !changed) return "error " + changed.error();
      return "ok rate_mbit=" + number_text(rate_.rate_mbit()) + " at=" + std::to_string(monotonic_seconds());
    }
    if (command == "reset") {
      queue_.set_rtt(profile_.rtt_ms);
      queue_.set_loss(profile_.loss_percent);
      std::string rate;
      if (rate_.active()) {
        if (rate_.rate_mbit() != profile_.rate_mbit) {
          if (auto changed = rate_.change(profile_.rate_mbit); !changed) return "error " + changed.error();
        }
        rate = " rate_mbit=" + number_text(rate_.rate_mbit());
      }
      return "ok rtt_ms=" + number_text(queue_.rtt_ms()) + " loss_pct=" + number_text(queue_.loss_percent()) + rate;
    }
    return "error unknown command (stats, loss PERCENT, rtt MS, rate MBIT, reset)";
  }

  std::string stats() const {
    const QueueCounters now = queue_.counters();
    const KernelQueue kernel = read_kernel_queue(queue_.number());
    std::ostringstream out;
    out << "passed=" << now.passed - base_.passed << " dropped=" << now.dropped - base_.dropped
        << " reordered=" << now.reordered - base_.reordered << " held=" << now.held
        << " lost_messages=" << now.lost_messages - base_.lost_messages
        << " queue_dropped=" << kernel.queue_dropped - kernel_base_.queue_dropped
        << " user_dropped=" << kernel.user_dropped - kernel_base_.user_dropped
        << " rtt_ms=" << number_text(queue_.rtt_ms()) << " loss_pct=" << number_text(queue_.loss_percent())
        << " rate_mbit=" << number_text(rate_.active() ? rate_.rate_mbit() : 0);
    return out.str();
  }

 private:
  PathQueue& queue_;
  RateLimit& rate_;
  Profile profile_;
  QueueCounters base_;
  KernelQueue kernel_base_;
};

Result<int> listen_control(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return failure("the control socket's path is too long");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) return failure(path + " exists and is no socket");
    ::unlink(path.c_str());
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const mode_t mask = ::umask(0077);
  const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::umask(mask);
  if (!bound || ::listen(fd, 8) != 0) {
    const std::string why = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return failure("control socket " + path + ": " + why);
  }
  return fd;
}

// Serves the control socket until a signal or, when watched, the end of
// standard input.
void serve(int signals, int listener, bool watch_stdin, Control& control) {
  struct Client {
    int fd;
    std::string pending;
  };
  std::vector<Client> clients;
  for (;;) {
    std::vector<pollfd> polled = {{signals, POLLIN, 0}};
    if (listener >= 0) polled.push_back({listener, POLLIN, 0});
    if (watch_stdin) polled.push_back({0, POLLIN, 0});
    const std::size_t first_client = polled.size();
    for (const auto& client : clients) polled.push_back({client.fd, POLLIN, 0});
    if (::poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (polled[0].revents != 0) return;
    for (std::size_t i = 1; i < first_client; ++i) {
      if (polled[i].revents == 0) continue;
      if (polled[i].fd == 0) {
        char buffer[256];
        if (::read(0, buffer, sizeof buffer) <= 0) return;
      } else if (const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); fd >= 0) {
        clients.push_back({fd, {}});
      }
    }
    for (std::size_t i = clients.size(); i-- > 0;) {
      if (first_client + i >= polled.size() || polled[first_client + i].revents == 0) continue;
      Client& client = clients[i];
      char buffer[512];
      const ssize_t n = ::read(client.fd, buffer, sizeof buffer);
      bool keep = n > 0;
      if (keep) client.pending.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t end; keep && (end = client.pending.find('\n')) != std::string::npos;) {
        const std::string reply = control.answer(client.pending.substr(0, end)) + "\n";
        client.pending.erase(0, end + 1);
        keep = ::send(client.fd, reply.data(), reply.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(reply.size());
      }
      if (client.pending.size() > 4096) keep = false;
      if (!keep) {
        ::close(client.fd);
        clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
}

int up(const Options& options) {
  const Profile& profile = options.profile;
  // A reader of our output that is gone must not end us before lo is put back.
  std::signal(SIGPIPE, SIG_IGN);
  if (auto private_namespace = check_private_namespace(); !private_namespace) {
    std::fprintf(stderr, "netpath: %s\n", private_namespace.error().c_str());
    return 1;
  }
  // Signals wait for the control loop; the threads started below inherit the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop_signals, signal);
  ::sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
  const int signals = ::signalfd(-1, &stop_signals, SFD_CLOEXEC);

  RateLimit rate(profile);
  say("profile %s: rtt %g ms, jitter %g ms, loss %g %%, rate %g Mbit/s (0: none), mtu %d, buffer %ld bytes, "
      "bottleneck %s; queue %u, seed %llu",
      profile.name.c_str(), profile.rtt_ms, profile.jitter_ms, profile.loss_percent, profile.rate_mbit, profile.mtu,
      rate.active() ? rate.limit() : 0L, bottleneck_name(profile.bottleneck), static_cast<unsigned>(options.queue),
      static_cast<unsigned long long>(options.seed));
  Undo undo;
  PathQueue queue(options.queue, {0, profile.jitter_ms, 0}, options.seed);
  int listener = -1;
  auto fail = [&](const std::string& why) {
    std::fprintf(stderr, "netpath: %s\n", why.c_str());
    undo.run_all();
    queue.stop();
    if (listener >= 0) ::unlink(options.control.c_str());
    return 1;
  };
  const auto before = read_loopback();
  if (!before) return fail(before.error());
  if (auto started = queue.start(); !started) return fail(started.error());
  if (auto installed = install_rules(options, undo); !installed) return fail(installed.error());
  if (auto set = set_up_loopback(profile, *before, undo); !set) return fail(set.error());
  const bool router = rate.active() && profile.bottleneck == Bottleneck::router;
  if (router) {
    if (auto set = set_up_router(profile, undo); !set) return fail(set.error());
  }
  if (options.check) {
    const auto ceiling = measure_ceiling(queue, 1.0);
    if (!ceiling) return fail(ceiling.error());
    say("ceiling %.0f packets/s (zero delay, no loss, no rate limit, 1200-byte UDP datagrams flooded for 1 s%s)",
        *ceiling, router ? ", through ifb0" : "");
  }
  if (auto set = rate.install(undo); !set) return fail(set.error());
  queue.set_rtt(profile.rtt_ms);
  queue.set_loss(profile.loss_percent);
  if (options.check) {
    const auto report = probe_path(1000, 2, profile.rtt_ms + 2 * profile.jitter_ms);
    if (!report) return fail(report.error());
    say("self-check: rtt median %.2f ms (min %.2f, p90 %.2f) against %g; loss %.2f %% each way (%d of %d round trips "
        "lost) against %g %%: %s",
        report->rtt_median_ms, report->rtt_min_ms, report->rtt_p90_ms, profile.rtt_ms, report->loss_percent,
        report->sent - report->answered, report->sent, profile.loss_percent,
        judge(*report, profile.rtt_ms, profile.loss_percent).c_str());
  }
  if (options.check && router) {
    const auto placement = check_placement(router_device, profile.rate_mbit, profile.rtt_ms + 2 * profile.jitter_ms);
    if (!placement) return fail(placement.error());
    say("bottleneck check: %d of %d probes of %d bytes went through %s, %d answers of %d bytes came back past it: %s",
        static_cast<int>(placement->through), placement->sent, placement->probe_bytes, router_device,
        placement->answered, placement->answer_bytes,
        placement->through == static_cast<std::uint64_t>(placement->sent) ? "ok" : "OFF");
  }
  if (!options.control.empty()) {
    auto listening = listen_control(options.control);
    if (!listening) return fail(listening.error());
    listener = *listening;
  }
  Control control(queue, rate, profile);
  say("ready");
  serve(signals, listener, options.watch_stdin, control);

  const std::string totals = control.stats();
  undo.run_all();
  queue.stop();
  if (listener >= 0) {
    ::close(listener);
    ::unlink(options.control.c_str());
  }
  say("stopped: %s", totals.c_str());
  return 0;
}

int ctl(const std::string& path, const std::string& line) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    std::fprintf(stderr, "netpath: the control socket's path is too long\n");
    return 2;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "netpath: cannot reach %s: %s\n", path.c_str(), std::strerror(errno));
    return 2;
  }
  const std::string request = line + "\n";
  std::string reply;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') reply.push_back(c);
  }
  ::close(fd);
  std::printf("%s\n", reply.c_str());
  return reply.rfind("ok", 0) == 0 ? 0 : 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: netpath up PROFILE [--queue N] [--control SOCKET] [--tcp-port PORT]... [--rtt MS]\n"
               "                  [--jitter MS] [--loss PERCENT] [--rate MBIT] [--mtu BYTES] [--seed N]\n"
               "                  [--profiles FILE] [--no-check] [--watch-stdin]\n"
               "                  [--buffer MS] [--bottleneck lo|router]\n"
               "       netpath ctl SOCKET COMMAND [VALUE]   (stats, loss PERCENT, rtt MS, rate MBIT, reset)\n"
               "       netpath probe SECONDS [--spacing MS] [--size BYTES]\n"
               "       netpath list [--profiles FILE]\n");
  return 2;
}

volatile std::sig_atomic_t probe_stop = 0;

// netpath probe SECONDS [--spacing MS] [--size BYTES]: probes of SIZE bytes
// of UDP payload (240: over the router's 256-byte line with their headers)
// every MS ms (20); each is answered with 16 bytes.
int probe(const std::vector<std::string>& args) {
  if (args.size() < 2) return usage();
  const auto seconds = parse_number(args[1], 0.1, 86400);
  std::optional<double> spacing = 20;
  std::optional<double> size = 240;
  for (std::size_t i = 2; i + 1 < args.size(); i += 2) {
    if (args[i] == "--spacing") {
      spacing = parse_number(args[i + 1], 0.1, 60000);
    } else if (args[i] == "--size") {
      size = parse_number(args[i + 1], 16, 1400);
    } else {
      return usage();
    }
  }
  if (!seconds || !spacing || !size || args.size() % 2 != 0) return usage();
  struct sigaction action {};
  action.sa_handler = [](int) { probe_stop = 1; };
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGTERM, SIGINT}) ::sigaction(signal, &action, nullptr);
  const auto count = static_cast<int>(*seconds * 1000 / *spacing);
  // Answers of a deep queue take long: they are waited for up to 3 s.
  const auto report = probe_path(std::max(count, 1), *spacing, 1000, static_cast<int>(*size), &probe_stop);
  if (!report) {
    std::fprintf(stderr, "netpath: %s\n", report.error().c_str());
    return 1;
  }
  say("probes sent=%d answered=%d size=%d spacing_ms=%g rtt_min_ms=%.2f rtt_median_ms=%.2f rtt_p95_ms=%.2f "
      "rtt_max_ms=%.2f",
      report->sent, report->answered, static_cast<int>(*size), *spacing, report->rtt_min_ms, report->rtt_median_ms,
      report->rtt_p95_ms, report->rtt_max_ms);
  return 0;
}

int run_netpath(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  if (args[0] == "ctl") {
    if (args.size() < 3) return usage();
    std::string line = args[2];
    for (std::size_t i = 3; i < args.size(); ++i) line += " " + args[i];
    return ctl(args[1], line);
  }
  if (args[0] == "probe") return probe(args);
  std::string profiles_file = NETPATH_PROFILES;
  std::optional<std::string> name;
  Options options;
  options.seed = std::random_device()();
  std::map<std::string, std::string> overrides;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool has_value = i + 1 < args.size();
    if (arg == "--no-check") {
      options.check = false;
    } else if (arg == "--watch-stdin") {
      options.watch_stdin = true;
    } else if (!has_value && arg.rfind("--", 0) == 0) {
      return usage();
    } else if (arg == "--profiles") {
      profiles_file = args[++i];
    } else if (arg == "--queue") {
      const auto queue = parse_number(args[++i], 0, 65535);
      if (!queue) return usage();
      options.queue = static_cast<std::uint16_t>(*queue);
    } else if (arg == "--control") {
      options.control = args[++i];
    } else if (arg == "--tcp-port") {
      if (!parse_number(args[i + 1], 1, 65535)) return usage();
      options.tcp_ports.push_back(args[++i]);
    } else if (arg == "--seed") {
      options.seed = std::strtoull(args[++i].c_str(), nullptr, 10);
    } else if (arg == "--rtt" || arg == "--jitter" || arg == "--loss" || arg == "--rate" || arg == "--mtu" ||
               arg == "--buffer" || arg == "--bottleneck") {
      overrides[arg.substr(2)] = args[++i];
    } else if (arg.rfind("--", 0) != 0 && !name) {
      name = arg;
    } else {
      return usage();
    }
  }
  auto profiles = read_profiles(profiles_file);
  if (!profiles) {
    std::fprintf(stderr, "netpath: %s\n", profiles.error().c_str());
    return 2;
  }
  if (args[0] == "list") {
    for (const auto& [profile_name, p] : *profiles) {
      std::printf("%s\trtt %g ms\tjitter %g ms\tloss %g %%\trate %g Mbit/s\tmtu %d\tbuffer %g ms\tbottleneck %s\n",
                  profile_name.c_str(), p.rtt_ms, p.jitter_ms, p.loss_percent, p.rate_mbit, p.mtu, p.buffer_ms,
                  bottleneck_name(p.bottleneck));
    }
    return 0;
  }
  if (args[0] != "up" || !name) return usage();
  const auto found = profiles->find(*name);
  if (found == profiles->end()) {
    std::fprintf(stderr, "netpath: no profile %s in %s (netpath list shows them)\n", name->c_str(),
                 profiles_file.c_str());
    return 2;
  }
  Profile profile = found->second;
  const std::map<std::string, std::pair<double, double>> ranges = {{"rtt", {0, 10000}},   {"jitter", {0, 5000}},
                                                                   {"loss", {0, 100}},    {"rate", {0, 100000}},
                                                                   {"mtu", {576, 65536}}, {"buffer", {0, 10000}}};
  for (const auto& [key, text] : overrides) {
    if (key == "bottleneck") {
      const auto bottleneck = parse_bottleneck(text);
      if (!bottleneck) {
        std::fprintf(stderr, "netpath: --bottleneck is lo or router\n");
        return 2;
      }
      profile.bottleneck = *bottleneck;
      continue;
    }
    const auto value = parse_number(text, ranges.at(key).first, ranges.at(key).second);
    if (!value) {
      std::fprintf(stderr, "netpath: --%s %s is not a number in its range\n", key.c_str(), text.c_str());
      return 2;
    }
    if (key == "rtt") profile.rtt_ms = *value;
    if (key == "jitter") profile.jitter_ms = *value;
    if (key == "loss") profile.loss_percent = *value;
    if (key == "rate") profile.rate_mbit = *value;
    if (key == "mtu") profile.mtu = static_cast<int>(*value);
    if (key == "buffer") profile.buffer_ms = *value;
  }
  auto checked = check_profile(profile);
  if (!checked) {
    std::fprintf(stderr, "netpath: %s\n", checked.error().c_str());
    return 2;
  }
  options.profile = *checked;
  return up(options);
}

}  // namespace
}  // namespace netpath

int main(int argc, char** argv) { return netpath::run_netpath(argc, argv); }
