#include "support/private_network.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string_view>
#include <vector>

extern char** environ;

namespace quillbay::testing {

namespace {

// Runs `ip` with the arguments; returns what went wrong, or "".
std::string run_ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "ip", nullptr, nullptr, argv.data(), environ) != 0) return "could not run ip";
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string command;
    for (const auto& arg : args) command += (command.empty() ? "" : " ") + arg;
    return "\"" + command + "\" failed";
  }
  return "";
}

std::map<std::string_view, int (*)(int, char**)>& child_modes() {
  static std::map<std::string_view, int (*)(int, char**)> modes;
  return modes;
}

}  // namespace

bool register_child_mode(const char* flag, int (*run)(int argc, char** argv)) {
  return child_modes().emplace(flag, run).second;
}

std::optional<int> run_child_mode(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  const auto found = child_modes().find(argv[1]);
  if (found == child_modes().end()) return std::nullopt;
  return found->second(argc, argv);
}

// libnice skips loopback interfaces, so 127.0.0.1 is also put on one end of
// a veth pair (without IPv6) inside the namespace: ICE then gathers it, and
// the traffic still goes through lo.
std::string enter_private_network() {
  if (unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno);
  const std::vector<std::vector<std::string>> steps = {
      {"link", "set", "lo", "up"},
      {"link", "add", "qb-veth0", "type", "veth", "peer", "name", "qb-veth1"},
      {"link", "set", "qb-veth0", "addrgenmode", "none"},
      {"link", "set", "qb-veth1", "addrgenmode", "none"},
      {"addr", "add", "127.0.0.1/32", "dev", "qb-veth0"},
      {"link", "set", "qb-veth0", "up"},
      {"link", "set", "qb-veth1", "up"},
  };
  for (const auto& step : steps) {
    if (auto problem = run_ip(step); !problem.empty()) return problem;
  }
  return "";
}

std::string isolate_test_run(int argc, char** argv, const char* tests) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--gtest_list_tests") == 0) return "the tests are only listed";
  }
  std::string problem = enter_private_network();
  if (!problem.empty()) {
    std::fprintf(stderr, "%s: no private network namespace (%s); the tests that need one are skipped\n", tests,
                 problem.c_str());
  }
  return problem;
}

std::string non_loopback_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::string("getifaddrs: ") + std::strerror(errno);
  std::string found;
  for (ifaddrs* entry = list; entry != nullptr && found.empty(); entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      if ((ntohl(address->sin_addr.s_addr) >> 24) == 127) continue;
      ::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      if (IN6_IS_ADDR_LOOPBACK(&address->sin6_addr)) continue;
      ::inet_ntop(AF_INET6, &address->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    found = std::string(text) + " on " + entry->ifa_name;
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace quillbay::testing
