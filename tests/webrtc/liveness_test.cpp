// The connection's liveness and the acknowledgement wait, on a simulated
// clock, against a scripted peer: what the transport would hear, when it
// would probe, ask for heartbeats and fail, and when a transfer's wait for
// its acknowledgement would run out.
#include "webrtc/liveness.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channel/acknowledgement_wait.hpp"

namespace quillbay::webrtc_detail {
namespace {

using namespace std::chrono_literals;
using Clock = Liveness::Clock;
using Ms = std::chrono::milliseconds;

const Clock::time_point origin{std::chrono::hours(1)};

// What the peer is doing from a time on.
enum class Peer {
  busy,     // sends all the time (data or acknowledgements)
  idle,     // live, sends nothing of its own but SCTP's heartbeats
  stopped,  // SIGSTOP: its socket stays open and says nothing
  dead,     // its process ended: its closed port answers every datagram
};

struct Phase {
  Ms from;
  Peer peer;
};

struct Case {
  const char* name = "";
  std::vector<Phase> phases{};
  Ms we_send_until = 0ms;            // we keep sending data until then
  std::vector<Ms> forged_reports{};  // closed-port reports that anyone could send
  Ms complete_sent = 1'000ms;        // when "complete" is queued
  Ms end = 60'000ms;
  // When the connection must fail, and the cause it must give.
  std::optional<std::pair<Ms, Ms>> fails_within{};
  std::string cause{};
  // When the acknowledgement wait of a receiver that never answers runs
  // out; none: the connection ends first.
  std::optional<std::pair<Ms, Ms>> wait_runs_out_within{};
  std::vector<Ms> silent_at{};
  std::vector<Ms> not_silent_at{};
};

constexpr Ms step = 10ms;
constexpr Ms round_trip = 100ms;

// Runs a case: the transport's looks every check interval, the sender's
// looks at its wait every 100 ms, the peer's answers a round trip later.
struct Simulation {
  std::optional<Ms> failed_at;
  std::string cause;
  std::optional<Ms> wait_ran_out_at;
  std::vector<Ms> silent;  // each look's time at which the peer was silent
  int heartbeats = 0;
  int probes = 0;

  explicit Simulation(const Case& c) {
    const auto peer_at = [&](Ms at) {
      Peer peer = Peer::busy;
      for (const auto& phase : c.phases) {
        if (phase.from <= at) {
          peer = phase.peer;
        }
      }
      return peer;
    };
    const auto live = [](Peer peer) { return peer == Peer::busy || peer == Peer::idle; };
    Liveness liveness(origin);
    AcknowledgementWait wait(10s);
    std::vector<Ms> records;  // due at
    std::vector<Ms> reports = c.forged_reports;
    std::optional<Ms> delivered;
    bool heard = false;  // since the last look, as the transport keeps it
    // What we send draws a record from a live peer, a report from a dead one.
    const auto send_to_peer = [&](Ms at, bool answered) {
      const Peer peer = peer_at(at + round_trip / 2);
      if (peer == Peer::dead) {
        reports.push_back(at + round_trip);
      } else if (live(peer) && answered) {
        records.push_back(at + round_trip);
      }
    };
    const auto carry_out = [&](Ms at, const Liveness::Answer& answer) {
      if (answer.fail) {
        failed_at = at;
        cause = *answer.fail;
      }
      if (answer.heartbeat) {
        ++heartbeats;
        send_to_peer(at, true);
      }
      if (answer.probe) {
        ++probes;
        send_to_peer(at, false);
      }
    };
    Ms next_peer_heartbeat = 5'500ms;
    for (Ms at = 0ms; at <= c.end && !failed_at; at += step) {
      const Peer peer = peer_at(at);
      if (peer == Peer::busy) {
        heard = true;
      }
      if (at >= step && peer_at(at - step) == Peer::stopped && live(peer)) {
        // Its timers ran out while it was stopped: it retransmits at once.
        records.push_back(at + round_trip / 2);
      }
      if (peer == Peer::idle && at >= next_peer_heartbeat) {
        heard = true;  // its association's own heartbeat
      }
      if (at >= next_peer_heartbeat) {
        next_peer_heartbeat += 5'500ms;
      }
      if (std::erase_if(records, [&](Ms due) { return due <= at; }) > 0 && live(peer)) {
        heard = true;
      }
      if (at < c.we_send_until) {
        send_to_peer(at, peer == Peer::busy);
      }
      if (!delivered && at >= c.complete_sent && live(peer)) {
        delivered = at + round_trip / 2;
      }
      if (std::erase_if(reports, [&](Ms due) { return due <= at; }) > 0) {
        // What came before the report does not answer it.
        if (std::exchange(heard, false)) {
          liveness.heard(origin + at);
        }
        carry_out(at, liveness.port_closed(origin + at));
      }
      if (at % std::chrono::duration_cast<Ms>(liveness::check_interval) == 0ms) {
        if (std::exchange(heard, false)) {
          liveness.heard(origin + at);
        }
        carry_out(at, liveness.look(origin + at, true));
        if (liveness.silent(origin + at)) {
          silent.push_back(at);
        }
      }
      if (at % 100ms == 0ms && at >= c.complete_sent && !wait_ran_out_at) {
        wait.look(origin + at, (delivered && *delivered <= at) || failed_at.has_value(),
                  !failed_at && liveness.silent(origin + at));
        if (wait.expired()) {
          wait_ran_out_at = at;
        }
      }
    }
  }

  bool silent_at(Ms at) const { return std::ranges::find(silent, at) != silent.end(); }
};

TEST(Liveness, TableOfPeersOnASimulatedClock) {
  const std::vector<Case> cases = {
      {.name = "steady records",
       .phases = {{0ms, Peer::busy}},
       .we_send_until = 60'000ms,
       .wait_runs_out_within = std::pair{11'000ms, 11'100ms},
       .not_silent_at = {5'000ms, 30'000ms, 59'000ms}},
      {.name = "a 20 s stop, then on again, with \"complete\" queued as it stopped",
       .phases = {{0ms, Peer::busy}, {5'000ms, Peer::stopped}, {25'000ms, Peer::busy}},
       .we_send_until = 30'000ms,
       .complete_sent = 5'000ms,
       // Counted from when it reached the peer, after the stop.
       .wait_runs_out_within = std::pair{35'000ms, 35'200ms},
       .silent_at = {8'000ms, 24'750ms},
       .not_silent_at = {6'000ms, 26'000ms}},
      {.name = "a 20 s stop right after \"complete\" reached the peer",
       .phases = {{0ms, Peer::busy}, {5'000ms, Peer::stopped}, {25'000ms, Peer::idle}},
       .we_send_until = 5'000ms,
       .complete_sent = 4'000ms,
       // Some 3.3 s counted before the peer counts as silent, the rest after.
       .wait_runs_out_within = std::pair{31'500ms, 32'200ms},
       .silent_at = {8'000ms, 24'750ms},
       .not_silent_at = {7'000ms, 27'000ms, 40'000ms}},
      {.name = "killed while we send: its port answers",
       .phases = {{0ms, Peer::busy}, {5'000ms, Peer::dead}},
       .we_send_until = 60'000ms,
       .complete_sent = 4'000ms,
       .fails_within = std::pair{7'000ms, 7'500ms},
       .cause = "port was reported closed"},
      {.name = "killed while idle: the heartbeat or the probe draws the report",
       .phases = {{0ms, Peer::idle}, {5'000ms, Peer::dead}},
       .complete_sent = 60'000ms,
       .fails_within = std::pair{6'000ms, 8'750ms},
       .cause = "port was reported closed"},
      {.name = "forged reports while the peer is live and idle",
       .phases = {{0ms, Peer::idle}},
       .forged_reports = {2'000ms, 2'100ms, 2'500ms, 3'000ms, 4'200ms, 5'000ms, 8'000ms, 8'010ms},
       .wait_runs_out_within = std::pair{11'000ms, 11'100ms},
       .not_silent_at = {3'000ms, 5'000ms, 9'000ms}},
      {.name = "a forged report while the peer is stopped",
       .phases = {{0ms, Peer::idle}, {5'000ms, Peer::stopped}},
       .forged_reports = {6'000ms},
       .complete_sent = 60'000ms,
       .fails_within = std::pair{8'000ms, 8'250ms},
       .cause = "port was reported closed"},
      {.name = "stopped for good, nothing reported",
       .phases = {{0ms, Peer::busy}, {5'000ms, Peer::stopped}},
       .we_send_until = 60'000ms,
       .complete_sent = 60'000ms,
       .fails_within = std::pair{35'000ms, 35'250ms},
       .cause = "nothing came from the peer for 30 s"},
      {.name = "idle with heartbeats",
       .phases = {{0ms, Peer::idle}},
       .complete_sent = 2'000ms,
       // Never silent, so exactly the limit after "complete" reached it.
       .wait_runs_out_within = std::pair{12'000ms, 12'100ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Simulation run(c);
    if (c.fails_within) {
      ASSERT_TRUE(run.failed_at.has_value());
      EXPECT_GE(*run.failed_at, c.fails_within->first);
      EXPECT_LE(*run.failed_at, c.fails_within->second);
      EXPECT_NE(run.cause.find(c.cause), std::string::npos) << run.cause;
    } else {
      EXPECT_FALSE(run.failed_at.has_value()) << "failed at " << run.failed_at->count() << " ms: " << run.cause;
    }
    if (c.wait_runs_out_within) {
      ASSERT_TRUE(run.wait_ran_out_at.has_value());
      EXPECT_GE(*run.wait_ran_out_at, c.wait_runs_out_within->first);
      EXPECT_LE(*run.wait_ran_out_at, c.wait_runs_out_within->second);
    } else if (run.wait_ran_out_at) {
      EXPECT_GT(*run.wait_ran_out_at, *run.failed_at) << "the wait ran out while the connection lived";
    }
    for (const Ms at : c.silent_at) {
      EXPECT_TRUE(run.silent_at(at)) << "not silent at " << at.count() << " ms";
    }
    for (const Ms at : c.not_silent_at) {
      EXPECT_FALSE(run.silent_at(at)) << "silent at " << at.count() << " ms";
    }
    // A peer that sends all the time is never probed nor asked.
    if (c.phases.size() == 1 && c.phases.front().peer == Peer::busy) {
      EXPECT_EQ(run.probes, 0);
      EXPECT_EQ(run.heartbeats, 0);
    }
  }
}

// An idle live peer never counts as silent, on a short path and on a long
// one: each quiet spell brings a heartbeat and its answer in time.
TEST(Liveness, AnIdleLivePeerIsNeverSilent) {
  for (const Ms answer : {1ms, 100ms, 600ms}) {
    Liveness liveness(origin);
    Ms answer_due = Ms::max();  // none
    for (Ms at = 0ms; at <= 120'000ms; at += 250ms) {
      const auto now = origin + at;
      if (answer_due <= at) {
        liveness.heard(now);
        answer_due = Ms::max();
      }
      const auto said = liveness.look(now, false);
      ASSERT_FALSE(said.fail) << *said.fail;
      if (said.heartbeat) {
        answer_due = at + answer;
      }
      ASSERT_FALSE(liveness.silent(now)) << "silent at " << at.count() << " ms, answers after " << answer.count();
    }
  }
}

TEST(Liveness, OnlyTheFirstReportOfASuspicionAsksForAnAnswer) {
  Liveness liveness(origin);
  EXPECT_TRUE(liveness.port_closed(origin + 1s).heartbeat);
  EXPECT_TRUE(liveness.suspected());
  EXPECT_FALSE(liveness.port_closed(origin + 1100ms).heartbeat);
  liveness.heard(origin + 1200ms);
  EXPECT_FALSE(liveness.suspected());
  EXPECT_TRUE(liveness.port_closed(origin + 1300ms).heartbeat);
  // A clock that reads an earlier time than the last record changes nothing.
  liveness.heard(origin + 10s);
  liveness.heard(origin + 5s);
  EXPECT_FALSE(liveness.silent(origin + 12s));
  EXPECT_TRUE(liveness.silent(origin + 12'500ms));
}

}  // namespace
}  // namespace quillbay::webrtc_detail
