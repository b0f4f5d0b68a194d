// The bound on a transfer that stands still, on a simulated clock: looks
// every 100 ms, with the peer heard or silent and the transfer moving or not
// as each case says.
#include <chrono>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "channel/progress_limit.hpp"

namespace quillbay {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

TEST(ProgressLimit, CountsOnlyHeardTimeSinceTheLastMove) {
  struct Span {
    Ms from;
    Ms to;
  };
  struct Case {
    const char* name;
    std::vector<Ms> moves;      // the transfer moved by these times
    std::vector<Span> silent;   // the peer was silent in these spans
    std::optional<Ms> expires;  // at the first look at which it has run out
  };
  const Case cases[] = {
      {"never moves, always heard", {}, {}, 3000ms},
      {"a move renews the whole limit", {1500ms}, {}, 4500ms},
      {"moves all along", {500ms, 1000ms, 1500ms, 2000ms, 2500ms, 3000ms, 3500ms, 4000ms, 4500ms, 5000ms}, {}, 8000ms},
      // Silence stops the count: 900 ms heard before it, the rest after it
      // (the first look after it only starts the count again).
      {"silent for two seconds", {}, {{1000ms, 3000ms}}, 5100ms},
      {"silent for a second", {}, {{1000ms, 2000ms}}, 4100ms},
      {"silent, then a move", {2500ms}, {{1000ms, 2000ms}}, 5500ms},
      {"silent from the start to the end", {}, {{0ms, 10'000ms}}, std::nullopt},
  };
  constexpr Ms limit = 3000ms;
  constexpr Ms end = 10'000ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto origin = std::chrono::steady_clock::time_point{} + 1h;
    ProgressLimit progress(limit, origin);
    std::optional<Ms> expired_at;
    std::size_t next_move = 0;
    for (Ms at = 100ms; at <= end && !expired_at; at += 100ms) {
      const auto now = origin + at;
      bool moved = false;
      while (next_move < c.moves.size() && c.moves[next_move] <= at) {
        moved = true;
        ++next_move;
      }
      bool silent = false;
      for (const auto& span : c.silent) {
        silent = silent || (at >= span.from && at < span.to);
      }
      if (moved) {
        progress.moved(now);
      } else {
        progress.look(now, silent);
      }
      if (progress.expired()) {
        expired_at = at;
      }
    }
    EXPECT_EQ(expired_at, c.expires);
    if (!c.expires) {
      EXPECT_GT(progress.left(), Ms::zero());
    }
  }
}

}  // namespace
}  // namespace quillbay
