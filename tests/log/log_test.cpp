#include <string>

#include <gtest/gtest.h>

#include "log/log.hpp"

namespace quillbay::testing {
namespace {

// Texts from peers and servers reach the log inside our own lines; none may
// end the line, forge another or reach the terminal as a control sequence.
TEST(Log, ControlCharactersAreWrittenEscaped) {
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
      {"other text kept", "caf\xc3\xa9 \xe2\x80\x8f \\n \xf0\x9f\x93\x81",
       "caf\xc3\xa9 \xe2\x80\x8f \\n \xf0\x9f\x93\x81"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(log::escape_control_characters(c.text), c.line);

    ::testing::internal::CaptureStderr();
    log::file_transfer.error(c.text);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[file-transfer] " + c.line + "\n");
  }
}

TEST(Log, ProgressGoesToStandardOutputAndPreformattedLinesKeepTheirPrefix) {
  ::testing::internal::CaptureStdout();
  log::signaling.info("queued offer for a\nb");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[signaling] queued offer for a\\nb\n");

  ::testing::internal::CaptureStderr();
  log::preformatted.error("[peer-connection] notice\x1b[0m");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[peer-connection] notice\\u{1b}[0m\n");
}

}  // namespace
}  // namespace quillbay::testing
