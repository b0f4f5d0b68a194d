#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.hpp"

namespace quillbay::testing {
namespace {

using namespace std::chrono_literals;

std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) {
    out += text;
  }
  return out;
}

// Texts from peers and servers reach the log inside our own lines; none may
// end the line, forge another, reorder what the terminal shows or reach it
// as a control sequence.
TEST(Log, ControlAndDirectionCharactersAreWrittenEscaped) {
  struct Case {
    const char* what;
    std::string text;
    std::string line;
  };
  const Case cases[] = {
      {"plain text", "transfer t-1 failed: disk full", "transfer t-1 failed: disk full"},
      {"a forged line", "x\n[identity] loaded device private key\r\n",
       "x\\n[identity] loaded device private key\\r\\n"},
      {"a terminal escape", "\x1b[2J\x1b]0;title\x07", "\\u{1b}[2J\\u{1b}]0;title\\u{7}"},
      {"tab, NUL and DEL", std::string("a\tb\0c\x7f", 6), "a\\tb\\u{0}c\\u{7f}"},
      {"C1 controls",
       "\xc2\x9b"
       "31m \xc2\x85",
       "\\u{9b}31m \\u{85}"},
      {"bytes that are no UTF-8",
       "\x9b"
       "31m \xff \xe2\x82",
       "\\x9b31m \\xff \\xe2\\x82"},
      // A peer's own backslash-n reads apart from an escaped line break.
      {"a backslash", "a\\nb \\ \\\\", "a\\\\nb \\\\ \\\\\\\\"},
      {"line and paragraph separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9"
       "c",
       "a\\u{2028}b\\u{2029}c"},
      {"direction overrides, embeddings and marks",
       "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae \xe2\x80\x8e\xe2\x80\x8f",
       "\\u{202a}\\u{202b}\\u{202c}\\u{202d}\\u{202e} \\u{200e}\\u{200f}"},
      {"direction isolates", "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
       "\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
      {"Arabic letter mark",
       "a\xd8\x9c"
       "b",
       "a\\u{61c}b"},
      {"a file name reversed on screen", "invoice\xe2\x80\xaegpj.exe", "invoice\\u{202e}gpj.exe"},
      {"zero-width space and byte order mark",
       "a\xe2\x80\x8b"
       "b\xef\xbb\xbf",
       "a\\u{200b}b\\u{feff}"},
      // Neighbours of the escaped ranges, and other text, stay as they are.
      {"other text kept",
       "caf\xc3\xa9 \xe2\x80\x8a\xe2\x80\x90\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa \xf0\x9f\x93\x81",
       "caf\xc3\xa9 \xe2\x80\x8a\xe2\x80\x90\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa \xf0\x9f\x93\x81"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(log::escape_control_characters(c.text), c.line);

    ::testing::internal::CaptureStderr();
    log::file_transfer.error(c.text);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[file-transfer] " + c.line + "\n");
  }
}

// A long text keeps its beginning and its end, where our own words are, and
// says how much of the middle was left out.
TEST(Log, LongTextsAreCutInTheMiddle) {
  const std::string euro = "\xe2\x82\xac";  // three bytes
  struct Case {
    const char* what;
    std::string text;
    std::string line;
  };
  const Case cases[] = {
      {"at the bound", std::string(1024, 'a'), std::string(1024, 'a')},
      {"one byte over", std::string(1025, 'a'), std::string(768, 'a') + "[1 byte left out]" + std::string(256, 'a')},
      // The cuts fall where characters begin: 766 and 255 bytes are kept.
      {"characters across the cuts", "x" + repeated(euro, 400),
       "x" + repeated(euro, 255) + "[180 bytes left out]" + repeated(euro, 85)},
      {"a peer's text inside our line", "transfer t-1 failed: " + std::string(200000, 'A') + "\n(forged)",
       "transfer t-1 failed: " + std::string(747, 'A') + "[199006 bytes left out]" + std::string(247, 'A') +
           "\\n(forged)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(log::line_text(c.text), c.line);
  }
  ::testing::internal::CaptureStdout();
  log::signaling.info(std::string(1 << 20, 'z'));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[signaling] " + std::string(768, 'z') + "[1047552 bytes left out]" + std::string(256, 'z') + "\n");
}

TEST(Log, ProgressGoesToStandardOutputAndPreformattedLinesKeepTheirPrefix) {
  ::testing::internal::CaptureStdout();
  log::signaling.info("queued offer for a\nb");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[signaling] queued offer for a\\nb\n");

  ::testing::internal::CaptureStderr();
  log::preformatted.error("[peer-connection] notice\x1b[0m");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[peer-connection] notice\\u{1b}[0m\n");
}

struct Step {
  const char* source;
  std::chrono::milliseconds at;
  std::optional<std::uint64_t> admitted;  // nullopt: left out
  const char* place = "here";
};

void play(log::RepeatLimit& limit, const std::vector<Step>& steps) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.source) + " at " + step.place + ", " + std::to_string(step.at.count()) + " ms");
    EXPECT_EQ(limit.admit(step.place, step.source, t0 + step.at), step.admitted);
  }
}

TEST(RepeatLimit, OneLineAKeyASecondAndThenTheCount) {
  log::RepeatLimit limit(1s);
  play(limit, {{"a", 0ms, 0},
               {"a", 1ms, std::nullopt},
               {"b", 2ms, 0},
               {"a", 3ms, 0, "there"},
               {"a", 999ms, std::nullopt},
               {"a", 1000ms, 2},
               {"a", 1500ms, std::nullopt},
               {"b", 1500ms, 0},
               {"a", 5000ms, 1},
               {"a", 6000ms, 0}});
}

// Sources beyond the bound share a key for their place until followed keys
// end; another place keeps its own line.
TEST(RepeatLimit, SourcesBeyondTheBoundShareTheirPlace) {
  log::RepeatLimit limit(1s, 2);
  play(limit, {{"x", 0ms, 0},
               {"y", 0ms, 0},
               {"z", 1ms, 0},
               {"w", 2ms, std::nullopt},
               {"z", 3ms, std::nullopt},
               {"v", 4ms, 0, "there"},
               {"x", 5ms, std::nullopt},
               {"u", 500ms, std::nullopt},
               // x's and y's seconds are over: z gets a key of its own.
               {"z", 1000ms, 0},
               {"z", 1001ms, std::nullopt},
               {"w", 1002ms, 0},
               // Full again, and the shared second is over: t's line counts
               // the three left out there.
               {"t", 1003ms, 3}});
}

// A peer's flood of one kind of line gives one line a second at most, and
// neither another peer's lines nor the same peer's other kinds are held back
// by it. Every line left out is counted by a later one.
TEST(Log, LinesFromOneSourceAndPlaceAreWrittenOnceASecond) {
  log::repeated_lines().clear();
  auto flood = [](const std::string& source, int n) {
    for (int i = 0; i < n; ++i) {
      log::file_transfer.error_from(source, "received " + std::to_string(i) + " bytes from " + source);
    }
  };
  ::testing::internal::CaptureStderr();
  const auto started = std::chrono::steady_clock::now();
  flood("device-a", 10000);
  flood("device-b", 10);
  log::file_transfer.error_from("device-a", "completion for unknown transfer t-1");
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // A second later, the next line of the flood is written with the count.
  std::this_thread::sleep_for(1100ms);
  flood("device-a", 1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  log::repeated_lines().clear();

  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = err.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(err.substr(at, end - at));
  }
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "[file-transfer] received 0 bytes from device-a");
  EXPECT_EQ(std::ranges::count(lines, "[file-transfer] received 0 bytes from device-b"), 1);
  EXPECT_EQ(std::ranges::count(lines, "[file-transfer] completion for unknown transfer t-1"), 1);
  // A line is written only once a second has passed since the last one.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  std::uint64_t written = 0;
  std::uint64_t counted = 0;
  for (const auto& line : lines) {
    if (line.find("bytes from device-a") == std::string::npos) {
      continue;
    }
    ++written;
    if (const auto open = line.find(" ("); open != std::string::npos) {
      EXPECT_TRUE(line.ends_with(" more like it left out)")) << line;
      counted += std::stoull(line.substr(open + 2));
    }
  }
  EXPECT_LE(written, 2u + seconds);
  EXPECT_EQ(written + counted, 10001u);
  EXPECT_TRUE(lines.back().starts_with("[file-transfer] received 0 bytes from device-a (")) << lines.back();
}

}  // namespace
}  // namespace quillbay::testing
