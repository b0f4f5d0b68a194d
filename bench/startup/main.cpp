// Start-up of the window under Xvfb: from process start to the window
// mapped, the page document loaded and the page's first command answered,
// median of several runs (after one warm-up run). The baseline is the same
// program started and ended before it opens any window (its context-creation
// fault), measured in the same run.
//
//   bench_startup [runs]      (default 9)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e/window_environment.hpp"

using namespace std::chrono_literals;
using quillbay::testing::WindowEnvironment;
using Clock = std::chrono::steady_clock;

namespace {

const std::vector<std::string> milestones{"window mapped", "page loaded", "first command answered"};
const std::map<std::string, double> goals{{"window mapped", 1000}, {"first command answered", 1500}};

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One start of the program: when each milestone line appeared.
std::map<std::string, double> start_once(WindowEnvironment& environment, int index) {
  const std::string name = "startup-" + std::to_string(index);
  const auto log = environment.home() / (name + ".out");
  const Clock::time_point started = Clock::now();
  auto child = environment.start({QUILLBAY_UNDER_TEST, "--startup-report"}, name);
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().c_str());
    std::exit(1);
  }
  std::map<std::string, double> seen;
  while (seen.size() < milestones.size() && Clock::now() - started < 30s) {
    const std::string output = quillbay::testing::read_file(log);
    for (const auto& milestone : milestones) {
      if (!seen.contains(milestone) && output.find("startup: " + milestone + "\n") != std::string::npos) {
        seen[milestone] = milliseconds(Clock::now() - started);
      }
    }
    if (child->wait(0ms)) break;
    std::this_thread::sleep_for(1ms);
  }
  child->stop();
  if (seen.size() < milestones.size()) {
    std::fprintf(stderr, "run %d did not reach every milestone:\n%s", index,
                 quillbay::testing::read_file(environment.home() / (name + ".err")).c_str());
    std::exit(1);
  }
  return seen;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  WindowEnvironment environment;
  if (!environment.error().empty()) {
    std::fprintf(stderr, "%s\n", environment.error().c_str());
    return 1;
  }

  std::vector<double> baseline;
  for (int i = 0; i < runs; ++i) {
    const Clock::time_point started = Clock::now();
    auto ran = environment.run({QUILLBAY_UNDER_TEST, "--fail-context-creation"});
    if (!ran || ran->status != 101) {
      std::fprintf(stderr, "the baseline run failed\n");
      return 1;
    }
    baseline.push_back(milliseconds(Clock::now() - started));
  }

  start_once(environment, 0);  // warm-up: WebKit's caches and the page's first load
  std::map<std::string, std::vector<double>> times;
  for (int i = 1; i <= runs; ++i) {
    for (const auto& [milestone, ms] : start_once(environment, i)) times[milestone].push_back(ms);
  }

  const double base = median(baseline);
  std::printf("window start-up under Xvfb, median of %d runs\n", runs);
  std::printf("%-42s %9s %9s %9s %9s\n", "from process start to", "ms", "ratio", "goal ms", "of goal");
  std::printf("%-42s %9.1f %9s %9s %9s\n", "baseline: exit before any window", base, "1.000", "-", "-");
  for (const auto& milestone : milestones) {
    const double ms = median(times[milestone]);
    const auto goal = goals.find(milestone);
    std::printf("%-42s %9.1f %9.3f %9s %9s\n", milestone.c_str(), ms, ms / base,
                goal == goals.end() ? "-" : std::to_string(static_cast<int>(goal->second)).c_str(),
                goal == goals.end() ? "-" : (std::to_string(static_cast<int>(100 * ms / goal->second)) + "%").c_str());
  }
  return 0;
}
