#include "support/network_path.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>

extern char** environ;

namespace quillbay::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Setting up takes a few commands (iptables, tc, ip, ethtool).
constexpr auto ready_limit = std::chrono::seconds(60);
constexpr auto stop_limit = std::chrono::seconds(10);

std::string netpath_program() { return std::string(QUILLBAY_BINARY_DIR) + "/tools/netpath"; }

// One line of `fd` before `deadline`, without its line feed; nullopt at its
// end or at the deadline.
std::optional<std::string> read_line(int fd, Clock::time_point deadline) {
  std::string line;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int polled = ::poll(&p, 1, static_cast<int>(left));
    if (polled < 0 && errno != EINTR) return std::nullopt;
    if (polled <= 0) continue;
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

bool wait_until_gone(pid_t pid, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const pid_t ended = ::waitpid(pid, nullptr, WNOHANG);
    if (ended == pid || (ended < 0 && errno == ECHILD)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

NetworkPath::NetworkPath(const std::string& profile, std::vector<std::string> options)
    : control_((folder_ / "control").string()) {
  std::vector<std::string> args = {netpath_program(), "up",        profile, "--control", control_,
                                   "--watch-stdin",   "--no-check"};
  args.insert(args.end(), options.begin(), options.end());
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    error_ = "pipe2 failed";
    return;
  }
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    error_ = "pipe2 failed";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // Signals as a fresh program has them, whatever this process blocks.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes, &signals);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&signals, signal);
  posix_spawnattr_setsigdefault(&attributes, &signals);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int spawned = ::posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(in[0]);
  ::close(out[1]);
  // netpath ends (and puts lo back) when this input ends, also when this
  // process is killed.
  to_child_ = in[1];
  from_child_ = out[0];
  if (spawned != 0) {
    pid_ = -1;
    error_ = "could not start " + args[0] + ": " + std::strerror(spawned);
    return;
  }
  const auto deadline = Clock::now() + ready_limit;
  for (;;) {
    const auto line = read_line(from_child_, deadline);
    if (!line) {
      error_ = "netpath " + profile + " did not get ready (see its standard error)";
      stop();
      return;
    }
    std::printf("%s\n", line->c_str());
    if (*line == "netpath: ready") break;
  }
  std::fflush(stdout);
  // Its last words (what it did in all) go to the test's output.
  output_ = std::thread([fd = from_child_] {
    while (auto line = read_line(fd, Clock::now() + std::chrono::hours(24))) {
      std::printf("%s\n", line->c_str());
      std::fflush(stdout);
    }
  });
}

NetworkPath::~NetworkPath() { stop(); }

void NetworkPath::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    if (!wait_until_gone(pid_, stop_limit)) {
      ::kill(pid_, SIGKILL);
      wait_until_gone(pid_, stop_limit);
    }
    pid_ = -1;
  }
  if (output_.joinable()) output_.join();
  for (int* fd : {&to_child_, &from_child_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

Result<std::string> NetworkPath::command(const std::string& line) {
  if (pid_ < 0) return failure("netpath is not running");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (control_.size() >= sizeof address.sun_path) return failure("the control socket's path is too long");
  std::memcpy(address.sun_path, control_.c_str(), control_.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failure(std::string("socket: ") + std::strerror(errno));
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string reply;
  const std::string request = line + "\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') reply.push_back(c);
  }
  ::close(fd);
  if (reply.rfind("ok", 0) != 0) {
    return failure("netpath answered \"" + reply + "\" to \"" + line + "\"");
  }
  return reply.size() > 3 ? reply.substr(3) : std::string();
}

VoidResult NetworkPath::set_loss(double percent) {
  std::ostringstream line;
  line << "loss " << percent;
  auto answer = command(line.str());
  if (!answer) return failure(answer.error());
  return {};
}

VoidResult NetworkPath::reset() {
  auto answer = command("reset");
  if (!answer) return failure(answer.error());
  return {};
}

Result<NetworkPath::Stats> NetworkPath::stats() {
  auto answer = command("stats");
  if (!answer) return failure(answer.error());
  std::map<std::string, std::uint64_t> values;
  std::istringstream words(*answer);
  for (std::string word; words >> word;) {
    const auto equals = word.find('=');
    if (equals != std::string::npos)
      values[word.substr(0, equals)] = std::strtoull(word.c_str() + equals + 1, nullptr, 10);
  }
  return Stats{values["passed"], values["dropped"], values["reordered"],
               values["queue_dropped"] + values["user_dropped"] + values["lost_messages"]};
}

}  // namespace quillbay::testing
