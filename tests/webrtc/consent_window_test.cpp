#include "webrtc/consent_window.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillbay::webrtc_detail {
namespace {

using namespace std::chrono_literals;
using Clock = ConsentWindow::Clock;
using Ms = std::chrono::milliseconds;

const Clock::time_point start{std::chrono::hours(1)};

// What happens to a window opened at `start`, in order of time.
struct Step {
  enum Kind { heard, port_closed } kind;
  Ms at;
};

// Whether the peer counts as gone at each of the times given, after the steps.
TEST(ConsentWindow, LostOnlyAfterTheSilenceLimitOrAnUnansweredReport) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<Ms> kept;  // not lost at these times
    Ms lost_at;            // lost from here on
  };
  const std::vector<Case> cases = {
      {"nothing heard at all", {}, {29'999ms}, 30'000ms},
      {"a stall of 20 s, then heard", {{Step::heard, 20'000ms}}, {30'000ms, 49'999ms}, 50'000ms},
      {"a report with no answer", {{Step::heard, 5'000ms}, {Step::port_closed, 6'000ms}}, {7'999ms}, 8'000ms},
      {"a report answered in time (a forged one)",
       {{Step::port_closed, 1'000ms}, {Step::heard, 2'500ms}},
       {3'000ms, 32'499ms},
       32'500ms},
      {"more reports keep the first one's deadline",
       {{Step::port_closed, 1'000ms}, {Step::port_closed, 2'500ms}},
       {2'999ms},
       3'000ms},
      {"a report after an answered one starts again",
       {{Step::port_closed, 1'000ms}, {Step::heard, 1'500ms}, {Step::port_closed, 10'000ms}},
       {11'999ms},
       12'000ms},
  };
  for (const auto& c : cases) {
    ConsentWindow window(start);
    for (const auto& step : c.steps) {
      if (step.kind == Step::heard) {
        window.heard(start + step.at);
      } else {
        window.port_closed(start + step.at);
      }
    }
    for (const Ms at : c.kept) {
      EXPECT_FALSE(window.lost(start + at)) << c.name << " at " << at.count() << " ms";
    }
    EXPECT_TRUE(window.lost(start + c.lost_at)) << c.name;
    EXPECT_TRUE(window.lost(start + c.lost_at + 1h)) << c.name;
  }
}

TEST(ConsentWindow, OnlyTheFirstReportOfASuspicionAsksForAnAnswer) {
  ConsentWindow window(start);
  EXPECT_TRUE(window.port_closed(start + 1s));
  EXPECT_TRUE(window.suspected());
  EXPECT_FALSE(window.port_closed(start + 1100ms));
  window.heard(start + 1200ms);
  EXPECT_FALSE(window.suspected());
  EXPECT_TRUE(window.port_closed(start + 1300ms));
}

// Probes go out once a second while nothing is heard, from a second of
// silence on; whatever is heard puts them off again.
TEST(ConsentWindow, ProbesGoOutOncePerIntervalWhileThePeerIsQuiet) {
  ConsentWindow window(start);
  std::vector<Ms> probes;
  auto run_until = [&](Ms end) {
    for (Ms at = 0ms; at <= end; at += 250ms) {
      if (window.take_probe(start + at)) {
        probes.push_back(at);
      }
    }
  };
  run_until(3'000ms);
  EXPECT_EQ(probes, (std::vector<Ms>{1'000ms, 2'000ms, 3'000ms}));

  probes.clear();
  window.heard(start + 3'100ms);
  run_until(5'000ms);
  EXPECT_EQ(probes, (std::vector<Ms>{4'250ms}));
}

TEST(ConsentWindow, SilentFromTwoSecondsWithoutRecordUntilTheNextOne) {
  ConsentWindow window(start);
  EXPECT_FALSE(window.silent(start + 1'999ms));
  EXPECT_TRUE(window.silent(start + 2'000ms));
  window.heard(start + 15s);
  EXPECT_FALSE(window.silent(start + 15s));
  EXPECT_TRUE(window.silent(start + 17s));
  // A clock that reads an earlier time than the last record changes nothing.
  window.heard(start + 10s);
  EXPECT_TRUE(window.silent(start + 17s));
}

}  // namespace
}  // namespace quillbay::webrtc_detail
